/*
 * Exercises net::websocket against a real loopback server. WsServer upgrades every request and
 * records connections, incoming messages and close notices in a State shared by shared_ptr and
 * guarded by one mutex. Tests wait on its condition variable with a 10 s cap rather than sleeping.
 * Clients are blocking Beast WebSocket streams whose reads also give up after 10 s, so a broken
 * server fails a test instead of hanging it.
 */
#include "net/websocket.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/beast/core/buffers_to_string.hpp>

#include "net/ws_test_util.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using namespace wstest;
namespace ws = beast::websocket;

// A server that upgrades every request and records what its connections
// see. The record is shared with the callbacks, which may run after the
// server has gone.
class WsServer {
 public:
  explicit WsServer(websocket::Options opts = {}, std::string greeting = {})
      : server_([st = st_, opts, greeting](ResponseWriter& w, Request& r) {
          websocket::Options o = opts;
          // on_message is replaced whatever `opts` holds, so every incoming message lands in the
          // record.
          o.on_message = [st](websocket::Connection&, std::string m) {
            std::lock_guard lock(st->mu);
            st->messages.push_back(std::move(m));
            st->cv.notify_all();
          };
          // A null result means Upgrade has already written the refusal, so the handler only
          // returns and records nothing.
          auto c = websocket::Upgrade(w, r, o);
          if (!c) return;
          // This Send runs before the handshake completes on the I/O threads;
          // TextMessagesGoBothWaysInOrder relies on it being queued and delivered first.
          if (!greeting.empty()) c->Send(greeting);
          // The callback holds `st` rather than `this`, so a close notice arriving after the
          // WsServer is destroyed still finds a live record.
          c->OnClose([st](ozk::Err err) {
            std::lock_guard lock(st->mu);
            st->closes.push_back(err);
            st->cv.notify_all();
          });
          std::lock_guard lock(st->mu);
          // Connections are recorded only after Upgrade returns, so the client may already hold
          // its 101 answer; tests therefore use WaitConns before Conn(i).
          st->conns.push_back(c);
          st->cv.notify_all();
        }) {}
  // The connections refer to the record through their callbacks.
  ~WsServer() {
    std::lock_guard lock(st_->mu);
    // Each connection's callbacks hold `st`, and `st` holds the connections; clearing the vector
    // breaks that loop so both can be freed.
    st_->conns.clear();
  }

  tcp::endpoint Endpoint() const { return server_.Endpoint(); }

  // Waits up to 10 s until the server has `n` connections, messages or
  // close notices; false on time-out.
  bool WaitConns(std::size_t n) { return Wait([&] { return st_->conns.size() >= n; }); }
  bool WaitMessages(std::size_t n) { return Wait([&] { return st_->messages.size() >= n; }); }
  bool WaitCloses(std::size_t n) { return Wait([&] { return st_->closes.size() >= n; }); }

  // at() throws std::out_of_range when fewer than i+1 connections have been recorded.
  std::shared_ptr<websocket::Connection> Conn(std::size_t i) {
    std::lock_guard lock(st_->mu);
    return st_->conns.at(i);
  }
  std::size_t Conns() {
    std::lock_guard lock(st_->mu);
    return st_->conns.size();
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(st_->mu);
    // Returns a copy so the caller can compare it without holding the lock.
    return st_->messages;
  }
  ozk::Err CloseNotice(std::size_t i) {
    std::lock_guard lock(st_->mu);
    return st_->closes.at(i);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<websocket::Connection>> conns;
    std::vector<std::string> messages;
    std::vector<ozk::Err> closes;
  };

  template <class P>
  bool Wait(P pred) {
    std::unique_lock lock(st_->mu);
    // With a predicate, wait_for rechecks it under the lock after each wake-up and returns its
    // value at the timeout, so spurious wake-ups are harmless.
    return st_->cv.wait_for(lock, 10s, pred);
  }

  // st_ must stay declared before server_: members initialise in declaration order, and the
  // handler lambda copies st_ while server_ is being built.
  std::shared_ptr<State> st_ = std::make_shared<State>();
  LoopbackServer server_;
};

// A client connection after its handshake.
std::unique_ptr<WsClient> Open(asio::io_context& io, const tcp::endpoint& ep) {
  auto c = std::make_unique<WsClient>(Connect(io, ep));
  // No Origin header is sent, so the default SameOrigin check accepts the request.
  c->handshake("test", "/ws");
  return c;
}

std::string ReadMessage(WsClient& c) {
  beast::flat_buffer buf;
  // Blocks until one whole message has arrived, however many frames it came in.
  c.read(buf);
  return beast::buffers_to_string(buf.data());
}

// A handshake request as a browser sends it, offering compression and a
// subprotocol (which the server declines).
http::request<http::string_body> Handshake(const std::string& host, const std::string& origin) {
  http::request<http::string_body> req{http::verb::get, "/ws?session=w1", 11};
  req.set(http::field::host, host);
  if (!origin.empty()) req.set(http::field::origin, origin);
  req.set(http::field::connection, "keep-alive, Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  // Both the extension and the subprotocol are offered so the test can check that the 101 answer
  // echoes neither.
  req.set(http::field::sec_websocket_extensions, "permessage-deflate; client_max_window_bits");
  req.set(http::field::sec_websocket_protocol, "chat");
  return req;
}

TEST(WebSocketTest, HandshakeAcceptsNoOriginOrTheSameHostAndPort) {
  struct Case {
    std::string origin, host;
    bool accepted;
  };
  const Case cases[] = {
      {"", "a.example:8080", true},
      {"http://a.example:8080", "a.example:8080", true},
      {"https://A.Example:8080", "a.EXAMPLE:8080", true},
      {"http://user@a.example:8080/page", "a.example:8080", true},
      {"http://a.example", "a.example:8080", false},
      {"http://a.example:8081", "a.example:8080", false},
      {"http://b.example:8080", "a.example:8080", false},
      {"null", "a.example:8080", false},
  };
  WsServer srv;
  asio::io_context io;
  std::size_t accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin + " for " + c.host);
    // Each Exchange uses its own TCP connection, which closes when Exchange returns; accepted
    // connections are still recorded.
    const auto res = Exchange(io, srv.Endpoint(), Handshake(c.host, c.origin));
    if (c.accepted) {
      ++accepted;
      EXPECT_EQ(res.result_int(), 101);
      EXPECT_EQ(res[http::field::sec_websocket_accept], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
      EXPECT_EQ(res.count(http::field::sec_websocket_extensions), 0u);
      EXPECT_EQ(res.count(http::field::sec_websocket_protocol), 0u);
    } else {
      EXPECT_EQ(res.result_int(), 403);
      EXPECT_EQ(res.body(), "websocket: request origin not allowed\n");
    }
  }
  // Only accepted requests add a connection, so both counts must equal the number of accepted
  // cases.
  ASSERT_TRUE(srv.WaitConns(accepted));
  EXPECT_EQ(srv.Conns(), accepted);
}

TEST(WebSocketTest, RequestsThatCannotBeUpgradedGetTheReason) {
  struct Case {
    std::string name, field, value;
    http::verb method;
    int status;
    std::string reason;
  };
  // Each case breaks one header of an otherwise valid request; `reason` need only appear somewhere
  // in the body.
  const Case cases[] = {
      {"no upgrade token", "Connection", "keep-alive", http::verb::get, 400, "'upgrade' token not found in 'Connection'"},
      {"other protocol", "Upgrade", "h2c", http::verb::get, 400, "'websocket' token not found in 'Upgrade'"},
      {"POST", "", "", http::verb::post, 405, "request method is not GET"},
      {"old version", "Sec-WebSocket-Version", "8", http::verb::get, 426, "13 not found in 'Sec-Websocket-Version'"},
      {"short key", "Sec-WebSocket-Key", "c2hvcnQ=", http::verb::get, 400, "'Sec-WebSocket-Key' header must be"},
  };
  WsServer srv;
  asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::request<http::string_body> req{c.method, "/ws", 11};
    req.set(http::field::host, "test");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    // An empty field leaves the headers valid, so the POST case fails only on its method.
    if (!c.field.empty()) req.set(c.field, c.value);
    const auto res = Exchange(io, srv.Endpoint(), std::move(req));
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_NE(res.body().find(c.reason), std::string::npos) << res.body();
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    // A 426 must name the version the server does support.
    if (c.status == 426) {
      EXPECT_EQ(res[http::field::sec_websocket_version], "13");
    }
  }
  EXPECT_EQ(srv.Conns(), 0u);
}

TEST(WebSocketTest, TextMessagesGoBothWaysInOrder) {
  WsServer srv({}, "welcome");
  asio::io_context io;
  auto client = Open(io, srv.Endpoint());
  ASSERT_TRUE(srv.WaitConns(1));
  auto conn = srv.Conn(0);
  // A message longer than the write buffer goes out in several frames.
  const std::string longer = std::string(5000, 'x') + "end";
  EXPECT_TRUE(conn->Send("one"));
  EXPECT_TRUE(conn->Send(longer));
  // The greeting was queued before the handshake had finished.
  for (const std::string& want : {std::string("welcome"), std::string("one"), longer}) {
    EXPECT_EQ(ReadMessage(*client), want);
    EXPECT_TRUE(client->got_text());
  }
  // Makes the client send text frames, the only kind this test expects the server to receive.
  client->text(true);
  client->write(asio::buffer(std::string("hello")));
  client->write(asio::buffer(longer));
  ASSERT_TRUE(srv.WaitMessages(2));
  EXPECT_EQ(srv.Messages(), (std::vector<std::string>{"hello", longer}));
  client->close(ws::close_code::normal);
}

TEST(WebSocketTest, CloseNoticeWhenTheClientGoes) {
  for (const bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "close frame" : "connection dropped");
    WsServer srv;
    asio::io_context io;
    auto client = Open(io, srv.Endpoint());
    ASSERT_TRUE(srv.WaitConns(1));
    auto conn = srv.Conn(0);
    EXPECT_FALSE(conn->Closed());
    if (graceful) client->close(ws::close_code::normal);
    else client->next_layer().close();
    ASSERT_TRUE(srv.WaitCloses(1));
    const ozk::Err why = srv.CloseNotice(0);
    // A peer close frame gives a null error; a dropped socket gives a non-null error.
    EXPECT_EQ(static_cast<bool>(why), !graceful) << why.what();
    EXPECT_TRUE(conn->Closed());
    EXPECT_FALSE(conn->Send("late"));
    // A callback given after the end runs as well, with the same reason.
    std::promise<std::string> late;
    // The promise lives until the wait below ends, and the callback runs at most once.
    conn->OnClose([&](ozk::Err err) { late.set_value(std::string(err.Text())); });
    auto f = late.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), why.Text());
  }
}

TEST(WebSocketTest, CloseSendsWhatIsQueuedFirst) {
  WsServer srv;
  asio::io_context io;
  auto client = Open(io, srv.Endpoint());
  ASSERT_TRUE(srv.WaitConns(1));
  auto conn = srv.Conn(0);
  EXPECT_TRUE(conn->Send("a"));
  EXPECT_TRUE(conn->Send("b"));
  conn->Close();
  // Once Close is called, Send refuses at once, even while "a" and "b" are still going out.
  EXPECT_FALSE(conn->Send("c"));
  EXPECT_EQ(ReadMessage(*client), "a");
  EXPECT_EQ(ReadMessage(*client), "b");
  beast::flat_buffer buf;
  error_code ec;
  // The third read finds the server's close frame, which comes only after both queued messages.
  client->read(buf, ec);
  EXPECT_EQ(ec, ws::error::closed);
  ASSERT_TRUE(srv.WaitCloses(1));
  EXPECT_FALSE(srv.CloseNotice(0));
}

TEST(WebSocketTest, OversizedMessageFailsTheConnection) {
  websocket::Options o;
  o.read_limit = 16;
  WsServer srv(o);
  asio::io_context io;
  auto client = Open(io, srv.Endpoint());
  // One 100-byte message against a 16-byte read_limit; on_message must never see it.
  client->write(asio::buffer(std::string(100, 'y')));
  ASSERT_TRUE(srv.WaitCloses(1));
  EXPECT_TRUE(srv.CloseNotice(0));
  EXPECT_TRUE(srv.Messages().empty());
}

TEST(WebSocketTest, FullSendQueueFailsTheConnection) {
  websocket::Options o;
  o.send_queue = 2;
  WsServer srv(o);
  asio::io_context io;
  // The client never reads, so the socket buffers fill and queued Sends stay unsent.
  auto client = Open(io, srv.Endpoint());  // reads nothing
  ASSERT_TRUE(srv.WaitConns(1));
  auto conn = srv.Conn(0);
  const std::string big(1 << 20, 'z');
  int sent = 0;
  while (sent < 1000 && conn->Send(big)) ++sent;
  EXPECT_LT(sent, 1000);
  ASSERT_TRUE(srv.WaitCloses(1));
  EXPECT_EQ(srv.CloseNotice(0).Text(), "websocket: send queue full");
  EXPECT_FALSE(conn->Send("more"));
}

TEST(WebSocketTest, IdleConnectionsHoldNoThreads) {
  constexpr int kClients = 500;
  WsServer srv;
  asio::io_context io;
  // The first connection brings up the I/O threads and workers, so `before` already counts them;
  // it also adds the extra connection waited for at 374.
  Open(io, srv.Endpoint())->close(ws::close_code::normal);  // starts the runtime
  ASSERT_TRUE(srv.WaitConns(1));
  const int before = Threads();
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Open(io, srv.Endpoint()));
  ASSERT_TRUE(srv.WaitConns(kClients + 1));
  // A few more workers may have started for the handshakes; nothing per connection.
  EXPECT_LE(Threads(), before + 8);
  // Every one of them is still served.
  for (int i = 1; i <= kClients; ++i) EXPECT_TRUE(srv.Conn(i)->Send("ping"));
  // Each held client must receive its ping, showing that every idle connection is still served.
  for (auto& c : clients) ASSERT_EQ(ReadMessage(*c), "ping");
}

}  // namespace
}  // namespace net
