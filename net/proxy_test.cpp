/*
 * Tests ReverseProxy through Gateway, which pairs a loopback backend with a loopback proxy that
 * forwards /tty/ to it with the prefix cut off. The cases check the rewritten request line and
 * Host, the dropped hop-by-hop fields, the X-Forwarded-For chain, and 8 MiB bodies streamed each
 * way in both framings. They also check that a flushed part passes at once, that a dead backend
 * gives 502, and that WebSocket upgrades pass through. A last case checks that many idle upgraded
 * connections add few threads.
 */
#include "net/proxy.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <random>
#include <string>
#include <thread>

#include <boost/beast/core/buffers_to_string.hpp>

#include "net/router.h"
#include "net/websocket.h"
#include "net/ws_test_util.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using namespace wstest;
namespace ws = beast::websocket;

// Returns the digest as lowercase hex, two characters per byte, so SHA-256's 32 bytes give 64
// characters that compare directly with the handler's X-Request-Sha256.
std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += ozk::Sprintf("%02x", static_cast<int>(md[i]));
  return hex;
}

// The terminal gateway's rewrite: everything to `target`, without "/tty".
ReverseProxy TtyProxy(const std::string& target) {
  // Example: "/tty/ws/a%2Fb" becomes "/ws/a%2Fb" and "/tty/" becomes "/"; the escape stays raw.
  // Setting host_header to the target is why the backend's r.Host() reports its own address.
  return ReverseProxy(target, [target](ProxyRequest& out, const Request&) {
    out.scheme = "http";
    out.host = target;
    out.host_header = target;
    if (out.path.starts_with("/tty")) out.path.erase(0, 4);
  });
}

// A backend behind the gateway's proxy; the proxy serves /tty/.
class Gateway {
 public:
  // The servers' handlers reach the routers only through `this`, so routes can be added after the
  // servers exist; the proxy's route needs backend_.Addr(), which is known once backend_ is built.
  explicit Gateway(std::function<void(Router&)> routes)
      : backend_([this](ResponseWriter& w, Request& r) { backend_routes_(w, r); }),
        proxy_([this](ResponseWriter& w, Request& r) { proxy_routes_(w, r); }) {
    routes(backend_routes_);
    proxy_routes_.Handle("/tty/", TtyProxy(backend_.Addr()));
  }

  std::string BackendAddr() const { return backend_.Addr(); }
  tcp::endpoint Endpoint() const { return proxy_.Endpoint(); }

 private:
  // Declared before the servers, so the routers are built before any handler can run and destroyed
  // after both servers.
  Router backend_routes_, proxy_routes_;
  LoopbackServer backend_, proxy_;
};

TEST(ReverseProxyTest, RewritesTheRequestAndPassesTheAnswer) {
  Gateway gw([](Router& r) {
    r.Handle("/", [](ResponseWriter& w, Request& r) {
      w.Header().Set("X-Back", "yes");
      w.Header().Set("Keep-Alive", "timeout=5");
      w.WriteHeader(418);
      w.Write(ozk::Sprintf("%s %s host=%s xff=%s x-hop=%s custom=%s body=%s", r.Method(), r.RequestURI(), r.Host(),
                           r.Header().Get("X-Forwarded-For"), r.Header().Get("X-Hop"), r.Header().Get("X-Custom"),
                           ReadAll(r.Body())));
    });
  });
  struct Case {
    http::verb method;
    std::string target, xff, body, want_uri, want_xff;
  };
  const Case cases[] = {
      {http::verb::get, "/tty/?arg=A&arg=B", "", "", "/?arg=A&arg=B", "127.0.0.1"},
      {http::verb::get, "/tty/ws/a%2Fb", "", "", "/ws/a%2Fb", "127.0.0.1"},
      {http::verb::post, "/tty/form", "10.0.0.1, 10.0.0.2", "k=v", "/form", "10.0.0.1, 10.0.0.2, 127.0.0.1"},
  };
  asio::io_context io;
  // One connection for all: the proxy leaves keep-alive to the server.
  tcp::socket s = Connect(io, gw.Endpoint());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::request<http::string_body> req{c.method, c.target, 11};
    req.set(http::field::host, "gateway.example");
    req.set("X-Custom", "kept");
    req.set("X-Hop", "dropped");
    // Listing X-Hop in Connection makes it hop-by-hop, so the backend must see it empty while
    // X-Custom arrives.
    req.set(http::field::connection, "keep-alive, X-Hop");
    if (!c.xff.empty()) req.set("X-Forwarded-For", c.xff);
    req.body() = c.body;
    const auto res = Exchange(s, std::move(req));
    EXPECT_EQ(res.result_int(), 418);
    EXPECT_EQ(res["X-Back"], "yes");
    // Keep-Alive from the backend is a hop-by-hop field and must not reach the client.
    EXPECT_EQ(res.count("Keep-Alive"), 0u);
    // host= is the backend's address, not "gateway.example", because of the rewritten host header.
    const std::string want = ozk::Sprintf("%s %s host=%s xff=%s x-hop= custom=kept body=%s",
                                          std::string(http::to_string(c.method)), c.want_uri, gw.BackendAddr(),
                                          c.want_xff, c.body);
    EXPECT_EQ(res.body(), want);
  }
}

TEST(ReverseProxyTest, LargeBodiesStreamBothWays) {
  // 8 << 20 is 8,388,608 bytes, 2048 blocks of 4096.
  constexpr std::size_t kSize = 8 << 20;
  std::atomic<std::int64_t> seen_length{0};
  Gateway gw([&](Router& r) {
    // Hashes the request body as it arrives, then answers with a body of the
    // same size made from the request's first bytes, chunked or not.
    r.Handle("/upload", [&](ResponseWriter& w, Request& r) {
      // Written on the server's thread and read by the test after Exchange returns, hence atomic;
      // -1 means a chunked request.
      seen_length = r.ContentLength();
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      std::array<char, 65536> buf;
      std::size_t total = 0;
      std::string head;
      // Reads 64 KiB at a time; only the first 4096 bytes are kept in head, the rest only go into
      // the hash.
      for (std::size_t n; (n = r.Body().Read(buf)) > 0; total += n) {
        EVP_DigestUpdate(ctx, buf.data(), n);
        if (head.size() < 4096) head.append(buf.data(), std::min<std::size_t>(n, 4096 - head.size()));
      }
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_DigestFinal_ex(ctx, md, &len);
      EVP_MD_CTX_free(ctx);
      std::string hex;
      for (unsigned i = 0; i < len; ++i) hex += ozk::Sprintf("%02x", static_cast<int>(md[i]));
      w.Header().Set("X-Request-Sha256", hex);
      if (r.Header().Get("X-Answer") == "length") w.Header().Set("Content-Length", std::to_string(total));
      // Repeats head until total bytes: for 8,388,608 that is 2048 whole copies; a shorter last
      // piece is cut to fit.
      for (std::size_t sent = 0; sent < total; sent += head.size())
        w.Write(std::string_view(head).substr(0, std::min(head.size(), total - sent)));
    });
  });
  // A fixed seed makes the random body the same on each run.
  std::mt19937_64 rng(42);
  std::string body(kSize, '\0');
  for (auto& c : body) c = static_cast<char>(rng());
  std::string answer;
  // Mirrors the handler's answer: the body's first 4096 bytes, repeated 2048 times.
  for (std::size_t i = 0; i < kSize; i += 4096) answer.append(body, 0, std::min<std::size_t>(4096, kSize - i));

  asio::io_context io;
  // A chunked request asks for a Content-Length answer, a sized request gets a chunked one, so
  // both framings cross the proxy both ways.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked request, answer with length" : "request with length, chunked answer");
    http::request<http::string_body> req{http::verb::post, "/tty/upload", 11};
    req.set(http::field::host, "gateway.example");
    if (chunked) {
      req.chunked(true);
      req.set("X-Answer", "length");
    }
    req.body() = body;
    const auto res = Exchange(io, gw.Endpoint(), std::move(req));
    EXPECT_EQ(seen_length.load(), chunked ? -1 : static_cast<std::int64_t>(kSize));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res["X-Request-Sha256"], Sha256(body));
    EXPECT_EQ(res.body().size(), kSize);
    EXPECT_EQ(Sha256(res.body()), Sha256(answer));
    // Checks that the answer's framing is passed on as the backend chose it.
    EXPECT_EQ(res.chunked(), !chunked);
  }
}

TEST(ReverseProxyTest, StreamedAnswerIsNotHeld) {
  std::promise<void> first_seen;
  Gateway gw([&](Router& r) {
    r.Handle("/events", [&](ResponseWriter& w, Request&) {
      w.Write("first part;");
      w.Flush();
      // The rest comes only after the client has seen the first part.
      (void)first_seen.get_future().wait_for(10s);
      w.Write("second part;");
    });
  });
  asio::io_context io;
  tcp::socket s = Connect(io, gw.Endpoint());
  const std::string req = "GET /tty/events HTTP/1.1\r\nHost: gateway.example\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string got;
  std::array<char, 4096> buf;
  // Reads until the text appears in everything received; any read error, end of stream included,
  // gives false.
  const auto read_until = [&](std::string_view text) {
    while (got.find(text) == std::string::npos) {
      error_code ec;
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) return false;
      got.append(buf.data(), n);
    }
    return true;
  };
  ASSERT_TRUE(read_until("first part;")) << got;
  // Releases the handler to write its second part.
  first_seen.set_value();
  EXPECT_TRUE(read_until("second part;")) << got;
}

TEST(ReverseProxyTest, UnreachableBackendGives502) {
  asio::io_context io;
  // A port that nothing listens on, and a backend that hangs up unanswered.
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto refused_port = closed.local_endpoint().port();
  closed.close();
  // This one accepts, reads once, then drops the socket at the end of the iteration, closing the
  // connection unanswered.
  tcp::acceptor rude(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread hang_up([&] {
    for (;;) {
      error_code ec;
      tcp::socket s = rude.accept(ec);
      if (ec) return;
      std::array<char, 1024> buf;
      s.read_some(asio::buffer(buf), ec);
    }
  });

  for (const auto port : {refused_port, rude.local_endpoint().port()}) {
    SCOPED_TRACE(port == refused_port ? "refused" : "hung up");
    // A bare proxy aimed straight at the port, without a Gateway.
    LoopbackServer proxy(TtyProxy(ozk::Sprintf("127.0.0.1:%d", port)));
    http::request<http::string_body> req{http::verb::get, "/tty/", 11};
    req.set(http::field::host, "gateway.example");
    const auto res = Exchange(io, proxy.Endpoint(), std::move(req));
    EXPECT_EQ(res.result_int(), 502);
    EXPECT_EQ(res.body(), "Bad Gateway\n");
  }
  ::shutdown(rude.native_handle(), SHUT_RDWR);  // ends the blocked accept
  hang_up.join();
}

// A backend WebSocket server that echoes every message and reports the
// first connection's end; the upgrade requests' targets are recorded. The
// record outlives the test for callbacks that come late.
struct EchoBackend {
  struct State {
    std::mutex mu;
    std::vector<std::string> targets;
    std::promise<ozk::Err> first_close;
    // Only the first OnClose sets the promise; a second set_value would throw.
    std::atomic<bool> closed_once{false};
  };
  std::shared_ptr<State> st = std::make_shared<State>();

  std::vector<std::string> Targets() {
    std::lock_guard lock(st->mu);
    return st->targets;
  }

  void Routes(Router& r) {
    // Captures the shared State, not the EchoBackend, so callbacks after the test ends still have
    // it.
    r.Handle("/ws", [st = st](ResponseWriter& w, Request& r) {
      {
        std::lock_guard lock(st->mu);
        st->targets.push_back(r.RequestURI());
      }
      websocket::Options o;
      o.on_message = [](websocket::Connection& c, std::string m) { c.Send(std::move(m)); };
      auto c = websocket::Upgrade(w, r, o);
      // A null connection means the upgrade did not happen; nothing is recorded for its close.
      if (!c) return;
      c->OnClose([st](ozk::Err err) {
        if (!st->closed_once.exchange(true)) st->first_close.set_value(err);
      });
    });
  }
};

// Handshake failures land in ec; the client is returned either way, and the caller checks ec.
std::unique_ptr<WsClient> OpenThrough(asio::io_context& io, const Gateway& gw, error_code& ec,
                                      ws::response_type& res) {
  auto c = std::make_unique<WsClient>(Connect(io, gw.Endpoint()));
  // The proxy cuts "/tty", so the backend records "/ws?arg=1".
  c->handshake(res, "gateway.example", "/tty/ws?arg=1", ec);
  return c;
}

TEST(ReverseProxyTest, WebSocketPassesThroughBothWays) {
  EchoBackend echo;
  Gateway gw([&](Router& r) { echo.Routes(r); });
  asio::io_context io;
  error_code ec;
  ws::response_type res;
  auto client = OpenThrough(io, gw, ec, res);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 101);
  EXPECT_EQ(echo.Targets(), std::vector<std::string>{"/ws?arg=1"});
  client->text(true);
  // Includes a 60000-byte message so frames larger than small buffers cross the proxy.
  for (const std::string& msg : {std::string("a"), std::string("ls -l\r"), std::string(60000, 'k')}) {
    client->write(asio::buffer(msg));
    beast::flat_buffer buf;
    client->read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), msg);
  }
  // The client's close frame reaches the backend, whose answer comes back.
  client->close(ws::close_code::normal);
  // A falsy Err from the backend's first close means the close handshake ended without error.
  auto closed = echo.st->first_close.get_future();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(closed.get());

  // An upgrade the backend refuses comes back as its answer.
  http::request<http::string_body> req{http::verb::get, "/tty/ws", 11};
  req.set(http::field::host, "gateway.example");
  // This Origin makes the backend refuse, and its 403 and text must reach the client unchanged.
  req.set(http::field::origin, "http://elsewhere.example");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  const auto refused = Exchange(io, gw.Endpoint(), std::move(req));
  EXPECT_EQ(refused.result_int(), 403);
  EXPECT_EQ(refused.body(), "websocket: request origin not allowed\n");
}

TEST(ReverseProxyTest, IdleUpgradedConnectionsHoldNoThreads) {
  // 200 idle WebSocket connections must not cost a thread each.
  constexpr int kClients = 200;
  EchoBackend echo;
  Gateway gw([&](Router& r) { echo.Routes(r); });
  asio::io_context io;
  error_code ec;
  ws::response_type res;
  OpenThrough(io, gw, ec, res)->close(ws::close_code::normal);  // starts the runtime
  ASSERT_FALSE(ec);
  const int before = Threads();
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(OpenThrough(io, gw, ec, res));
    ASSERT_FALSE(ec) << ec.message();
  }
  // Allows 8 threads of slack over the count taken after the first connection.
  EXPECT_LE(Threads(), before + 8);
  // Each connection still echoes after the others were opened.
  for (auto& c : clients) {
    c->write(asio::buffer(std::string("still there")));
    beast::flat_buffer buf;
    c->read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "still there");
  }
}

}  // namespace
}  // namespace net
