#include "certmgr/tls.h"

#include <openssl/tls1.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include "net/asio.h"
#include "ozk/ozk.h"

namespace certmgr {
namespace {

constexpr std::array<std::string_view, 3> kProtocols = {kH2, kHttp11, kAcmeTls};

// TLS 1.2 suites with forward secrecy and AEAD only (HTTP/2 forbids the
// rest); TLS 1.3 keeps OpenSSL's own list.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The entries of an ALPN protocol list (one length byte before each name),
// as views into `wire`; a malformed list gives nothing.
std::vector<std::string_view> AlpnEntries(const unsigned char* wire, std::size_t len) {
  std::vector<std::string_view> out;
  const char* p = reinterpret_cast<const char*>(wire);
  for (std::size_t i = 0; i < len;) {
    const std::size_t n = static_cast<unsigned char>(p[i]);
    if (n == 0 || i + 1 + n > len) return {};
    out.emplace_back(p + i + 1, n);
    i += 1 + n;
  }
  return out;
}

// Our choice among the offered protocols: the first of kProtocols offered.
std::optional<std::string_view> Choose(const std::vector<std::string_view>& offered) {
  for (const auto proto : kProtocols) {
    const auto it = std::find(offered.begin(), offered.end(), proto);
    if (it != offered.end()) return *it;
  }
  return std::nullopt;
}

std::uint16_t Be16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The host name of a server_name extension, lower case; "" when absent.
std::string HostName(const unsigned char* p, std::size_t len) {
  if (len < 2 || Be16(p) != len - 2) return {};
  for (std::size_t i = 2; i + 3 <= len;) {
    const std::uint8_t type = p[i];
    const std::size_t n = Be16(p + i + 1);
    if (i + 3 + n > len) return {};
    if (type == TLSEXT_NAMETYPE_host_name) {
      std::string name(reinterpret_cast<const char*>(p + i + 3), n);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      return name;
    }
    i += 3 + n;
  }
  return {};
}

// Picks the certificate as soon as the client hello is in: ALPN is settled
// only after the certificate callback in TLS 1.2, so the choice is made
// here from the offered list, the same way the ALPN callback makes it.
int OnClientHello(SSL* ssl, int* alert, void* arg) {
  const auto& certs = *static_cast<const Certificates*>(arg);
  const unsigned char* ext = nullptr;
  std::size_t len = 0;
  std::vector<std::string_view> offered;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext, &len) == 1 && len >= 2 &&
      Be16(ext) == len - 2) {
    offered = AlpnEntries(ext + 2, len - 2);
  }
  std::shared_ptr<const CertKey> ck;
  if (Choose(offered) == kAcmeTls) {
    std::string name;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &len) == 1) name = HostName(ext, len);
    ck = certs.Challenge(name);
  } else {
    ck = certs.Current();
  }
  if (!ck) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (SSL_use_cert_and_key(ssl, ck->leaf.get(), ck->key.get(), ck->chain.get(), 1) != 1) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int OnAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
  const auto chosen = Choose(AlpnEntries(in, inlen));
  if (!chosen) return SSL_TLSEXT_ERR_NOACK;
  *out = reinterpret_cast<const unsigned char*>(chosen->data());
  *outlen = static_cast<unsigned char>(chosen->size());
  return SSL_TLSEXT_ERR_OK;
}

// The context with the certificates its callbacks read.
struct Holder {
  explicit Holder(std::shared_ptr<Certificates> c) : certs(std::move(c)), ctx(net::asio::ssl::context::tls_server) {}
  std::shared_ptr<Certificates> certs;
  net::asio::ssl::context ctx;
};

}  // namespace

std::shared_ptr<const CertKey> Certificates::Current() const {
  const std::lock_guard lock(mu_);
  return current_;
}

void Certificates::SetCurrent(std::shared_ptr<const CertKey> ck) {
  const std::lock_guard lock(mu_);
  current_ = std::move(ck);
}

std::shared_ptr<const CertKey> Certificates::Challenge(std::string_view name) const {
  const std::lock_guard lock(mu_);
  const auto it = challenges_.find(name);
  return it == challenges_.end() ? nullptr : it->second;
}

void Certificates::AddChallenge(const std::string& name, std::shared_ptr<const CertKey> ck) {
  const std::lock_guard lock(mu_);
  challenges_[name] = std::move(ck);
}

void Certificates::RemoveChallenge(const std::string& name) {
  const std::lock_guard lock(mu_);
  challenges_.erase(name);
}

std::shared_ptr<net::asio::ssl::context> MakeTlsContext(std::shared_ptr<Certificates> certs) {
  ozk::Assert(certs != nullptr, "certmgr: no certificates for the TLS context");
  auto holder = std::make_shared<Holder>(std::move(certs));
  SSL_CTX* ctx = holder->ctx.native_handle();
  ozk::Assert(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1, "tls: %s", SslErrors());
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  ozk::Assert(SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) == 1, "tls: %s", SslErrors());
  SSL_CTX_set_client_hello_cb(ctx, &OnClientHello, holder->certs.get());
  SSL_CTX_set_alpn_select_cb(ctx, &OnAlpn, nullptr);
  return std::shared_ptr<net::asio::ssl::context>(holder, &holder->ctx);
}

std::string NegotiatedProtocol(const SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl, &p, &n);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace certmgr
