// Helpers of the certificate manager's tests: temporary directories,
// self-signed certificates, TLS clients in memory and over loopback, and a
// small TLS echo server.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "certmgr/crypto.h"

namespace certmgr::testing {

// A fresh directory under TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A self-signed certificate for `domain`, valid from now+from to now+to.
CertKey SelfSigned(const std::string& domain, std::chrono::seconds from = std::chrono::hours(-1),
                   std::chrono::seconds to = std::chrono::hours(24 * 30));

struct ClientOptions {
  std::vector<std::string> alpn;  // offered protocols; none: no ALPN
  std::string sni;                // server name; empty: none
  int max_version = 0;            // e.g. TLS1_1_VERSION; 0: no limit
};

struct Handshake {
  bool ok = false;
  std::string alpn;
  int version = 0;
  Cert peer;  // the server's leaf
};

// A handshake between a client and `server` through a memory BIO pair.
Handshake HandshakeInMemory(SSL_CTX* server, const ClientOptions& opts);

// The text of the certificate's extension with that OID, or "" when
// absent; `critical` tells whether it was marked critical.
std::string ExtensionValue(const X509* cert, const char* oid, bool* critical = nullptr);

// A TLS client over loopback TCP that does not check the server's certificate.
class TlsClient {
 public:
  TlsClient(int port, const ClientOptions& opts);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool Connected() const { return connected_; }
  std::string Alpn() const;
  Cert Peer() const;
  // Sends `text` and reads as many bytes back; "" when the connection ended.
  std::string Echo(const std::string& text);

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// Serves TLS with a caller's context on 127.0.0.1:port: "acme-tls/1"
// connections end after the handshake, the others echo what they read.
class TlsEchoServer {
 public:
  TlsEchoServer(int port, SSL_CTX* ctx);
  ~TlsEchoServer();
  TlsEchoServer(const TlsEchoServer&) = delete;
  TlsEchoServer& operator=(const TlsEchoServer&) = delete;

  // Handshakes that negotiated "acme-tls/1".
  int AcmeHandshakes() const { return acme_.load(); }

 private:
  void Serve(int fd);

  SSL_CTX* ctx_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> acme_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace certmgr::testing
