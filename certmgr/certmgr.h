// The certificate manager: one domain's certificate from an ACME CA, kept
// in a store directory, renewed in the background and served through a
// TLS context that also answers the CA's tls-alpn-01 challenges.
//
//   CertManager m(domain, certs_dir, {.directory_url = ..., .challenge_addr = bind + ":" + port});
//   if (auto err = m.Init()) ...
//   if (auto err = m.EnsureCert()) ...      // before the web port opens
//   server_options.tls = m.TLSConfig();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "net/client.h"
#include "ozk/error.h"

namespace boost::asio::ssl {
class context;
}

namespace certmgr {

// The public CA's production directory.
inline constexpr const char* kDefaultDirectory = "https://acme-v02.api.letsencrypt.org/directory";

struct Options {
  // The ACME directory; empty means kDefaultDirectory.
  std::string directory_url;
  // Where the CA's validation connects while EnsureCert obtains a
  // certificate: the web server's address and port ("0.0.0.0:443"), served
  // by a listener of the manager's own until EnsureCert returns. Empty:
  // no listener; whoever serves TLSConfig() on that port answers.
  std::string challenge_addr;
  // First pause after a failed renewal; it doubles up to retry_max.
  std::chrono::milliseconds retry_min{std::chrono::minutes(1)};
  std::chrono::milliseconds retry_max{std::chrono::hours(1)};
  // Exchanges with the CA; net::Do when empty.
  std::function<net::ClientResponse(const net::ClientRequest&)> transport;
};

class CertManager {
 public:
  CertManager(std::string domain, std::string store, Options opts = {});
  // Stops the background renewal.
  ~CertManager();
  CertManager(const CertManager&) = delete;
  CertManager& operator=(const CertManager&) = delete;

  const std::string Domain;  // the one name to certify
  const std::string Store;   // the certificate store directory

  // Creates the store (mode 0700) and loads or makes the ACME account key.
  // Errors: "create cert store: %w", else "certmgr init: %v".
  ozk::Err Init();
  // Loads a valid certificate from the store, or obtains one from the CA
  // and stores it; then renews it in the background at two thirds of its
  // lifetime. The CA's errors are returned as they are.
  ozk::Err EnsureCert(std::stop_token stop = {});
  // The server context: TLS 1.2 at least, ALPN "h2", "http/1.1",
  // "acme-tls/1", and per connection the current certificate or, for
  // "acme-tls/1", the challenge certificate of a running validation. The
  // server closes "acme-tls/1" connections after the handshake (see
  // NegotiatedProtocol in certmgr/tls.h). Null before Init.
  std::shared_ptr<boost::asio::ssl::context> TLSConfig() const;
  // When the certificate in use expires; none before EnsureCert.
  std::optional<std::chrono::system_clock::time_point> NotAfter() const;

  struct Config;

 private:
  const Options opts_;
  std::unique_ptr<Config> cfg_;
};

}  // namespace certmgr
