// A reverse proxy to one plain-HTTP backend. Method, header fields (less
// the hop-by-hop ones) and the body pass through in both directions as they
// arrive; the client's address joins X-Forwarded-For. A protocol upgrade
// (101) joins the two connections, which then run on the I/O threads
// without a thread of their own until either side closes.
//
// Ordinary exchanges run on the handler's thread through the response
// writer and leave the client's connection to the server, so keep-alive
// stays and any writer can carry them; only an upgrade takes the connection
// over. The request body is sent whole before the answer is read, so a
// backend must not hold back reading a body until its answer has gone out.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/headers.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace boost::asio {
class io_context;
}

namespace net {

// The request the proxy sends, as its rewrite hook sees and changes it.
struct ProxyRequest {
  std::string method;
  std::string scheme;       // "http", the only one supported
  std::string host;         // "host:port" to connect to (port 80 when none)
  std::string host_header;  // the Host header sent
  std::string path;         // escapes kept, as in the request line
  std::string raw_query;
  Headers header;  // hop-by-hop fields already removed, X-Forwarded-For added
};

class ReverseProxy {
 public:
  using Rewrite = std::function<void(ProxyRequest& out, const Request& in)>;

  // Proxies to `target` ("host:port"). Before `rewrite` runs, the outgoing
  // request has the scheme "http", the target as host, and the client's
  // Host header, path and query.
  explicit ReverseProxy(std::string target, Rewrite rewrite = {});

  // A backend that cannot be reached, or fails before its answer starts, is
  // answered with 502; a failure later ends the client's connection.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  void operator()(ResponseWriter& w, Request& r) const { ServeHTTP(w, r); }

 private:
  std::string target_;
  Rewrite rewrite_;
  // Makes the sockets to the backend, which use blocking calls until an
  // upgrade moves them to the client connection's context; it never runs.
  std::shared_ptr<boost::asio::io_context> io_;
};

}  // namespace net
