// A short-lived TLS listener that lets the CA validate tls-alpn-01 before
// the web server has opened its port: it completes handshakes with the
// manager's context (which presents the challenge certificate for
// "acme-tls/1") and closes every connection right after.
#pragma once

#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace certmgr {

class ChallengeListener {
 public:
  // Listens on `addr` ("host:port", ":port" for every IPv4 interface);
  // raises the system's error when the port cannot be had.
  ChallengeListener(const std::string& addr, std::shared_ptr<boost::asio::ssl::context> ctx);
  // Stops listening and drops the connections in progress.
  ~ChallengeListener();
  ChallengeListener(const ChallengeListener&) = delete;
  ChallengeListener& operator=(const ChallengeListener&) = delete;

  // The bound address, "127.0.0.1:43121" for a port 0 resolved.
  std::string Addr() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace certmgr
