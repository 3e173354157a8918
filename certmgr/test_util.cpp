/*
 * Test helpers built on OpenSSL: temporary directories, self-signed certificates, TLS clients
 * driven through an in-memory BIO pair or over loopback TCP, and a threaded echo server.
 * ClientContext and Prepare configure every client from ClientOptions. Require turns an OpenSSL
 * failure into a std::runtime_error that carries SslErrors. TlsEchoServer's acceptor records each
 * connection and its thread under mu_, so the destructor can wake and join them all.
 */
#include "certmgr/test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "certmgr/tls.h"

namespace certmgr::testing {
namespace {

void Require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + SslErrors());
}

// Each name is preceded by one length byte: {"h2", "http/1.1"} gives 2, "h2", 8, "http/1.1",
// twelve bytes in all.
std::string AlpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

SSL_CTX* ClientContext(const ClientOptions& opts) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  Require(ctx != nullptr, "client context");
  // With no verification, self-signed and challenge certificates are accepted, and a test checks
  // only what the server presents.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (opts.max_version != 0) {
    SSL_CTX_set_max_proto_version(ctx, opts.max_version);
    if (opts.max_version < TLS1_2_VERSION) {
      // OpenSSL 3 clients refuse old versions themselves unless told not to.
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    }
  }
  return ctx;
}

void Prepare(SSL* ssl, const ClientOptions& opts) {
  // An empty alpn list sends no ALPN extension at all; an empty sni sends no server name.
  if (!opts.alpn.empty()) {
    const std::string wire = AlpnWire(opts.alpn);
    Require(SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) == 0,
            "alpn");
  }
  if (!opts.sni.empty()) Require(SSL_set_tlsext_host_name(ssl, opts.sni.c_str()) == 1, "sni");
}

}  // namespace

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X's in place, which is
  // why it is given tmpl.data().
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/certmgr-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

CertKey SelfSigned(const std::string& domain, std::chrono::seconds from, std::chrono::seconds to) {
  const Pkey key = NewKey();
  const Cert cert(X509_new());
  Require(cert != nullptr, "certificate");
  X509* c = cert.get();
  X509_set_version(c, X509_VERSION_3);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 8-byte serial below 2^63, so its DER encoding needs no extra
  // leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  // Both bounds are offsets from now: the defaults of -1 hour and 720 hours give a certificate
  // already valid for an hour.
  X509_gmtime_adj(X509_getm_notBefore(c), static_cast<long>(from.count()));
  X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(to.count()));
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(domain.c_str()), -1, -1, 0);
  X509_set_issuer_name(c, X509_get_subject_name(c));
  X509_set_pubkey(c, key.get());
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + domain).c_str());
  Require(san != nullptr && X509_add_ext(c, san, -1) == 1, "subjectAltName");
  X509_EXTENSION_free(san);
  Require(X509_sign(c, key.get(), EVP_sha256()) > 0, "sign");
  BIO* bio = BIO_new(BIO_s_mem());
  Require(bio != nullptr && PEM_write_bio_X509(bio, c) == 1, "pem");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  const std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return LoadCertKey(pem, KeyPem(key.get()));
}

Handshake HandshakeInMemory(SSL_CTX* server, const ClientOptions& opts) {
  SSL_CTX* cctx = ClientContext(opts);
  SSL* client = SSL_new(cctx);
  SSL* srv = SSL_new(server);
  BIO* cbio = nullptr;
  BIO* sbio = nullptr;
  // A buffer size of 0 takes the BIO pair's default; SSL_set_bio then hands each end to its SSL,
  // which frees it in SSL_free.
  Require(client && srv && BIO_new_bio_pair(&cbio, 0, &sbio, 0) == 1, "bio pair");
  SSL_set_bio(client, cbio, cbio);
  SSL_set_bio(srv, sbio, sbio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(srv);
  Prepare(client, opts);

  Handshake h;
  bool client_done = false, server_done = false, failed = false;
  // Client and server take turns. WANT_READ or WANT_WRITE only means waiting for the other side's
  // bytes, any other result stops the loop, and 50 rounds bound a handshake that never finishes.
  for (int round = 0; round < 50 && !failed && !(client_done && server_done); ++round) {
    for (auto [ssl, done] : {std::pair{client, &client_done}, std::pair{srv, &server_done}}) {
      if (*done) continue;
      const int rc = SSL_do_handshake(ssl);
      if (rc == 1)
        *done = true;
      else if (const int e = SSL_get_error(ssl, rc); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
        failed = true;
    }
  }
  // Failed handshakes leave errors in the thread's OpenSSL queue; clearing them keeps later
  // SslErrors texts about later calls only.
  ERR_clear_error();
  h.ok = client_done && server_done;
  if (h.ok) {
    h.alpn = NegotiatedProtocol(client);
    h.version = SSL_version(client);
    h.peer.reset(SSL_get1_peer_certificate(client));
  }
  SSL_free(client);
  SSL_free(srv);
  SSL_CTX_free(cctx);
  return h;
}

std::string ExtensionValue(const X509* cert, const char* oid, bool* critical) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  const int idx = X509_get_ext_by_OBJ(cert, obj, -1);
  ASN1_OBJECT_free(obj);
  if (idx < 0) return {};
  X509_EXTENSION* ext = X509_get_ext(cert, idx);
  if (critical != nullptr) *critical = X509_EXTENSION_get_critical(ext) == 1;
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
}

TlsClient::TlsClient(int port, const ClientOptions& opts) {
  ::signal(SIGPIPE, SIG_IGN);  // a write to a peer that hung up fails instead
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If the connection is refused, the client stays unconnected with no SSL objects, and Alpn, Peer
  // and Echo all return empty values.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  ctx_ = ClientContext(opts);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  Prepare(ssl_, opts);
  connected_ = SSL_connect(ssl_) == 1;
  ERR_clear_error();
}

TlsClient::~TlsClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

std::string TlsClient::Alpn() const {
  return connected_ ? NegotiatedProtocol(ssl_) : std::string();
}

Cert TlsClient::Peer() const {
  return Cert(connected_ ? SSL_get1_peer_certificate(ssl_) : nullptr);
}

std::string TlsClient::Echo(const std::string& text) {
  if (!connected_ || SSL_write(ssl_, text.data(), static_cast<int>(text.size())) <= 0) return {};
  std::string got;
  char buf[256];
  // The echo may come back in several records, so reading continues until at least as many bytes
  // have arrived as were sent; any failed read gives "".
  while (got.size() < text.size()) {
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return {};
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TlsEchoServer::TlsEchoServer(int port, SSL_CTX* ctx) : ctx_(ctx) {
  ::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("echo server: cannot listen on port " + std::to_string(port));
  }
  acceptor_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor's shutdown of the listening socket makes accept4 return. stopping_ is
      // checked first, so that wakeup ends the thread instead of being retried.
      if (stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      const std::lock_guard lock(mu_);
      conns_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

TlsEchoServer::~TlsEchoServer() {
  // The order matters: stop and wake the acceptor, and join it so conns_ and threads_ stop
  // growing. Then shut down each connection to wake a Serve blocked in SSL_read, and join those
  // threads. Only after that are the descriptors closed, so a number is never reused while a
  // thread still holds it.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    const std::lock_guard lock(mu_);
    for (const int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (const int fd : conns_) ::close(fd);
}

void TlsEchoServer::Serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  // A handshake that negotiated acme-tls/1 is counted and then ended without reading; every other
  // one echoes until a read or write fails.
  if (SSL_accept(ssl) == 1) {
    if (NegotiatedProtocol(ssl) == kAcmeTls) {
      ++acme_;
    } else {
      char buf[256];
      for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) {
        if (SSL_write(ssl, buf, n) <= 0) break;
      }
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::shutdown(fd, SHUT_RDWR);
}

int FreePort() {
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The socket
  // is closed before returning, so another process may take the port before the caller binds it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace certmgr::testing
