// An ACME client (RFC 8555) for one account: directory, nonces, account,
// orders, tls-alpn-01 authorizations (RFC 8737), finalization and
// certificate download.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "certmgr/crypto.h"
#include "net/client.h"
#include "ozk/error.h"

namespace certmgr {

class Certificates;

// Sleeps for `d` unless `stop` is requested first; false when stopped.
bool Pause(std::chrono::milliseconds d, const std::stop_token& stop);

// Sends one HTTP exchange; net::Do unless replaced.
using Transport = std::function<net::ClientResponse(const net::ClientRequest&)>;

// A problem document from the CA ("urn:ietf:params:acme:error:badNonce", ...).
class AcmeError : public ozk::Error {
 public:
  AcmeError(std::string text, std::string type, int status)
      : ozk::Error(std::move(text)), type_(std::move(type)), status_(status) {}
  const std::string& Type() const { return type_; }
  int Status() const { return status_; }

 private:
  std::string type_;
  int status_;
};

struct AcmeOptions {
  std::string directory_url;
  // The account's contact address, without "mailto:"; empty: none.
  std::string email;
  Transport transport;
  // Limit of each HTTP exchange with the CA.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // Longest wait for a validation or for the certificate to be issued.
  std::chrono::milliseconds wait_limit{std::chrono::minutes(3)};
};

class AcmeClient {
 public:
  AcmeClient(AcmeOptions opts, Pkey account_key);

  // Orders a certificate for `domain` with the public key of `cert_key` and
  // returns its PEM chain. While the CA validates, the tls-alpn-01 answer
  // for the domain is in `certs`; it is taken out again afterwards. One
  // order runs at a time; `stop` cuts the waits short (the order then fails).
  std::string Obtain(const std::string& domain, EVP_PKEY* cert_key, Certificates& certs, std::stop_token stop = {});

 private:
  struct Reply {
    int status = 0;
    net::Headers header;
    std::string body;
    nlohmann::json json;  // the body when it is JSON, else null
  };

  net::ClientResponse Send(net::ClientRequest req) const;
  void LoadDirectory();
  std::string DirectoryUrl(const char* name) const;
  std::string TakeNonce();
  // A signed POST (an empty payload is a POST-as-GET) with the nonce retry.
  Reply Post(const std::string& url, std::string_view payload, std::string_view what, bool with_jwk = false,
             std::string_view accept = {});
  void EnsureAccount();
  void Authorize(const std::string& url, Certificates& certs, std::stop_token stop);
  // Fetches `url` again until its status is `done`; a failed status raises.
  nlohmann::json PollUntil(const std::string& url, nlohmann::json current, std::string_view done, std::string_view what,
                           std::stop_token stop);

  const AcmeOptions opts_;
  const Pkey key_;
  std::mutex mu_;  // one order at a time; guards the members below
  nlohmann::json directory_;
  std::string nonce_;
  std::string kid_;  // the account URL
  std::chrono::milliseconds retry_after_{0};
};

}  // namespace certmgr
