// The TLS side of the certificate manager: the certificate served now, the
// challenge certificates of running validations, and a server context that
// picks between them for each connection.
#pragma once

#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "certmgr/crypto.h"

namespace boost::asio::ssl {
class context;
}

namespace certmgr {

// Application protocols offered, in order of preference.
inline constexpr std::string_view kH2 = "h2";
inline constexpr std::string_view kHttp11 = "http/1.1";
inline constexpr std::string_view kAcmeTls = "acme-tls/1";

// Safe for concurrent use: handshakes read while renewals and validations write.
class Certificates {
 public:
  std::shared_ptr<const CertKey> Current() const;
  // Takes effect for the next handshake; open connections keep theirs.
  void SetCurrent(std::shared_ptr<const CertKey> ck);

  // The answer to "acme-tls/1" handshakes for `name` (lower case).
  std::shared_ptr<const CertKey> Challenge(std::string_view name) const;
  void AddChallenge(const std::string& name, std::shared_ptr<const CertKey> ck);
  void RemoveChallenge(const std::string& name);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const CertKey> current_;
  std::map<std::string, std::shared_ptr<const CertKey>, std::less<>> challenges_;
};

// A server context that answers from `certs`: TLS 1.2 at least; ALPN
// prefers "h2", then "http/1.1", then "acme-tls/1"; a handshake that ends
// up with "acme-tls/1" presents the challenge certificate of its server
// name (and fails when there is none), every other one the current
// certificate (and fails while there is none). The context keeps `certs`
// alive.
std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(std::shared_ptr<Certificates> certs);

// The protocol negotiated on a connection by ALPN, or "".
std::string NegotiatedProtocol(const SSL* ssl);

}  // namespace certmgr
