// A small server on the HTTP layer for the comparisons with nginx: a file
// from disk (sendfile) and a short JSON answer from memory.
//
//   http_server_bench ADDR ROOT [IO_THREADS [WORKERS [CERT KEY]]]
//
// serves GET /static/<name> from ROOT and GET /api/version; with CERT and
// KEY (PEM files) over TLS, offering "h2" and "http/1.1".
#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "net/server.h"
#include "ozk/assert.h"

namespace {

// Wraps an open descriptor as a net::Reader, exposes it through Fd, and closes it on destruction.
// Read raises on error and returns 0 at end of file.
class File final : public net::Reader {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() override { ::close(fd_); }
  std::size_t Read(std::span<char> buf) override {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) ozk::Raise("read failed");
    return static_cast<std::size_t>(n);
  }
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// OpenSSL picks the first protocol in kOffered that the client also lists, so h2 wins when both
// are offered. With no overlap, NOACK lets the handshake continue without ALPN.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // ALPN wire format, each name preceded by its length. The sizeof - 1 drops the terminating NUL.
  static const unsigned char kOffered[] = "\x02h2\x08http/1.1";
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kOffered, sizeof kOffered - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ADDR ROOT [IO_THREADS [WORKERS [CERT KEY]]]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[2];
  // Defaults are 2 IO threads and 64 workers; std::stoul throws on a non-numeric argument.
  const std::size_t io_threads = argc > 3 ? std::stoul(argv[3]) : 2;
  const std::size_t workers = argc > 4 ? std::stoul(argv[4]) : 64;

  net::Router router;
  router.Handle("/static/{name}", [&root](net::ResponseWriter& w, net::Request& r) {
    const std::string path = root + "/" + std::string(r.PathValue("name"));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return net::NotFound(w, r);
    File f(fd);
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Copy(f);
  });
  router.Handle("/api/version", [](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Write(R"({"code":200,"data":"v1.0.0","mesg":"ok"})");
  });

  net::ServerOptions opts;
  opts.addr = argv[1];
  opts.handler = std::ref(router);
  opts.runtime = std::make_shared<net::Runtime>(io_threads, workers);
  // TLS is set up only when both CERT and KEY are given; with CERT alone the server stays plain
  // HTTP.
  if (argc > 6) {
    opts.tls = std::make_shared<net::asio::ssl::context>(net::asio::ssl::context::tls_server);
    opts.tls->use_certificate_chain_file(argv[5]);
    opts.tls->use_private_key_file(argv[6], net::asio::ssl::context::pem);
    // Refuses protocol versions older than TLS 1.2.
    SSL_CTX_set_min_proto_version(opts.tls->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_alpn_select_cb(opts.tls->native_handle(), SelectAlpn, nullptr);
  }
  net::Server server(std::move(opts));
  // Serve returning at all ends the program with its error and status 1.
  const ozk::Err err = server.Serve();
  std::fprintf(stderr, "http_server_bench: %s\n", err.what());
  return 1;
}
