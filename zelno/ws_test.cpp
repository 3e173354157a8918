// /ws through a web server on loopback and WebSocket clients.
#include "zelno/ws.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "adm/event.h"
#include "net/asio.h"
#include "net/server.h"

namespace zelno {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace http = beast::http;
using tcp = net::asio::ip::tcp;
using Client = ws::stream<tcp::socket>;

// The web server's route table with /ws, served on 127.0.0.1.
class WebServer {
 public:
  // Registers /ws only once per process, since every test builds its own server on the one route
  // table; port 0 lets the system pick a free port, which Addr then reports, and Serve runs on a
  // thread of its own until the destructor shuts it down.
  WebServer() {
    static std::once_flag registered;
    std::call_once(registered, handleWebSocket);
    net::ServerOptions o;
    o.addr = "127.0.0.1:0";
    server_ = std::make_unique<net::Server>(std::move(o));
    if (ozk::Err err = server_->Listen()) throw std::runtime_error(err.what());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Gives open connections up to two seconds to end before Serve returns, then joins its thread.
  ~WebServer() {
    server_->Shutdown(2s);
    thread_.join();
  }
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  std::string Host() const { return server_->Addr(); }
  tcp::endpoint Endpoint() const {
    const std::string a = server_->Addr();
    const auto colon = a.rfind(':');
    return {net::asio::ip::make_address(a.substr(0, colon)), static_cast<unsigned short>(std::stoi(a.substr(colon + 1)))};
  }

 private:
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
};

// A page's WebSocket after its handshake; null when it was refused.
std::unique_ptr<Client> Open(net::asio::io_context& io, const WebServer& srv, const std::string& session,
                             const std::string& origin = {}) {
  auto c = std::make_unique<Client>(tcp::socket(io));
  c->next_layer().connect(srv.Endpoint());
  // A ten-second receive timeout makes a read that gets no message fail instead of blocking the
  // test forever.
  timeval tv{10, 0};
  ::setsockopt(c->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Sends an Origin header only when one is given; with an empty origin the request carries none.
  c->set_option(ws::stream_base::decorator([origin](ws::request_type& req) {
    if (!origin.empty()) req.set(beast::http::field::origin, origin);
  }));
  beast::error_code ec;
  c->handshake(srv.Host(), "/ws?cookie=ck&session=" + session, ec);
  if (ec) return nullptr;
  return c;
}

// The answer to a handshake request, read as plain HTTP.
http::response<http::string_body> Handshake(net::asio::io_context& io, const WebServer& srv,
                                            const std::string& session, const std::string& origin) {
  // Writes the upgrade request by hand so that a refused handshake's status and body can be read,
  // which the WebSocket client does not return.
  tcp::socket s(io);
  s.connect(srv.Endpoint());
  http::request<http::empty_body> req{http::verb::get, "/ws?cookie=ck&session=" + session, 11};
  req.set(http::field::host, srv.Host());
  if (!origin.empty()) req.set(http::field::origin, origin);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.skip(false);
  http::read_header(s, buf, p);
  // A 101 answer ends at its header; any other status is read on to the end of its body.
  if (p.get().result_int() != 101) http::read(s, buf, p);
  return p.release();
}

// Whether a message has arrived (or the connection ended) within `limit`.
bool Readable(Client& c, std::chrono::milliseconds limit) {
  // Also readable when the peer closed, so a true result does not promise a message.
  pollfd p{c.next_layer().native_handle(), POLLIN, 0};
  return ::poll(&p, 1, int(limit.count())) > 0;
}

std::string Read(Client& c) {
  beast::flat_buffer buf;
  c.read(buf);
  EXPECT_TRUE(c.got_text());
  return beast::buffers_to_string(buf.data());
}

// Notifies until `c` receives: then its subscription is the one filed for
// the window.
void AwaitSubscribed(Client& c, const std::string& session) {
  // The subscription is filed some time after the handshake, so "sync" is sent every 100 ms until
  // one arrives; notices sent before that reach nobody.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    adm::NotifyEvent("ck", session, "sync");
    if (Readable(c, 100ms)) {
      EXPECT_EQ(Read(c), "{\"title\":\"sync\"}\n");
      return;
    }
  }
  ADD_FAILURE() << "no subscription for " << session;
}

// Polls every 10 ms for up to ten seconds; false when the session still has a subscriber at the
// end.
bool AwaitUnsubscribed(const std::string& session) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (adm::HasSubscriber(session)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(WebSocket, OnlyThePageItselfMayConnect) {
  WebServer srv;
  net::asio::io_context io;
  // The empty origin and the server's own host are let in; a foreign host, or the same port on
  // another loopback address, gets 403.
  const struct {
    std::string origin;
    int status;
  } cases[] = {
      {"", 101},
      {"http://" + srv.Host(), 101},
      {"http://evil.example", 403},
      {"http://127.0.0.2:" + srv.Host().substr(srv.Host().rfind(':') + 1), 403},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case uses its own session, so a refused case cannot see a subscription left by an
    // earlier one.
    const std::string session = "win-origin-" + std::to_string(n++);
    const auto res = Handshake(io, srv, session, c.origin);
    EXPECT_EQ(res.result_int(), c.status) << c.origin;
    if (c.status == 403) {
      EXPECT_EQ(res.body(), "websocket: request origin not allowed\n");
      EXPECT_FALSE(adm::HasSubscriber(session)) << c.origin;
    }
  }
}

TEST(WebSocket, NoticesReachThePageAsTitles) {
  WebServer srv;
  net::asio::io_context io;
  auto page = Open(io, srv, "win-titles");
  ASSERT_TRUE(page);
  AwaitSubscribed(*page, "win-titles");
  // Notices arrive in order: an empty title stays empty, quotes and the newline are escaped, and
  // the invalid byte becomes U+FFFD.
  adm::NotifyEvent("ck", "win-titles", "web1");
  adm::NotifyEvent("ck", "win-titles", "");
  adm::NotifyEvent("ck", "win-titles", "主机 \"a\"\n");
  adm::NotifyEvent("ck", "win-titles", std::string("bad \xff utf-8"));
  EXPECT_EQ(Read(*page), "{\"title\":\"web1\"}\n");
  EXPECT_EQ(Read(*page), "{\"title\":\"\"}\n");
  EXPECT_EQ(Read(*page), "{\"title\":\"主机 \\\"a\\\"\\n\"}\n");
  EXPECT_EQ(Read(*page), "{\"title\":\"bad \xEF\xBF\xBD utf-8\"}\n");

  // The browser goes without a close frame: the subscription ends.
  page->next_layer().close();
  // Dropping the TCP connection alone must end the subscription.
  EXPECT_TRUE(AwaitUnsubscribed("win-titles"));
  // A notice to a window with no page must pass without effect.
  adm::NotifyEvent("ck", "win-titles", "nobody");
}

// Two pages with one window ID: the later one receives, and the end of the
// earlier one leaves the later one's subscription alone.
TEST(WebSocket, TheLaterPageOfAWindowReceivesAndOutlivesTheEarlier) {
  WebServer srv;
  net::asio::io_context io;
  // The same session twice: the second page's subscription takes over from the first.
  auto early = Open(io, srv, "win-two");
  ASSERT_TRUE(early);
  AwaitSubscribed(*early, "win-two");
  auto late = Open(io, srv, "win-two");
  ASSERT_TRUE(late);
  AwaitSubscribed(*late, "win-two");

  adm::NotifyEvent("ck", "win-two", "web2");
  // Only the later page may get web2; whatever the earlier one still reads within 300 ms must be
  // something else.
  EXPECT_EQ(Read(*late), "{\"title\":\"web2\"}\n");
  while (Readable(*early, 300ms)) EXPECT_NE(Read(*early), "{\"title\":\"web2\"}\n");

  // A normal close of the earlier page must not remove the later page's subscription.
  early->close(ws::close_code::normal);
  // Room for a wrong unsubscription to happen before looking.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(adm::HasSubscriber("win-two"));
  adm::NotifyEvent("ck", "win-two", "web3");
  // The later page still receives after the earlier one is gone.
  EXPECT_EQ(Read(*late), "{\"title\":\"web3\"}\n");

  // Closing the last page ends the window's subscription.
  late->close(ws::close_code::normal);
  EXPECT_TRUE(AwaitUnsubscribed("win-two"));
}

}  // namespace
}  // namespace zelno
