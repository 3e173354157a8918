// Small fixtures shared by the WebSocket and proxy tests: a server on
// loopback, blocking clients, and the thread count of the process.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "net/asio.h"
#include "net/server.h"
#include "net/test_support.h"

namespace net::wstest {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using WsClient = beast::websocket::stream<tcp::socket>;

// A server on 127.0.0.1 with a port of its own, serving until destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler) {
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = std::move(handler);
    server_ = std::make_unique<Server>(std::move(o));
    if (ozk::Err err = server_->Listen()) throw std::runtime_error(err.what());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~LoopbackServer() {
    server_->Shutdown(std::chrono::seconds(2));
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string Addr() const { return server_->Addr(); }
  tcp::endpoint Endpoint() const {
    const std::string a = Addr();
    const auto colon = a.rfind(':');
    return {asio::ip::make_address(a.substr(0, colon)), static_cast<unsigned short>(std::stoi(a.substr(colon + 1)))};
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// A connected socket whose blocking reads give up after 10 seconds.
inline tcp::socket Connect(asio::io_context& io, const tcp::endpoint& ep) {
  tcp::socket s(io);
  s.connect(ep);
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// One request and its whole answer on a connection.
inline http::response<http::string_body> Exchange(tcp::socket& s, http::request<http::string_body> req) {
  if (!req.chunked()) req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  http::read(s, buf, p);
  return p.release();
}

// One request and its whole answer over a new connection.
inline http::response<http::string_body> Exchange(asio::io_context& io, const tcp::endpoint& ep,
                                                  http::request<http::string_body> req) {
  tcp::socket s = Connect(io, ep);
  return Exchange(s, std::move(req));
}

using testkit::ReadAll;
using testkit::Threads;

}  // namespace net::wstest
