/*
 * Checks withSecurityHeaders from outside. A route table whose handlers each begin their answer a
 * different way, plus the router's own redirects and not-found answers, is wrapped once for HTTP
 * and once for HTTPS, and every answer must carry each security field once with our value while
 * other fields pass through. A second test puts the wrapper in front of a reverse proxy to a real
 * server on loopback, whose own fields would otherwise reach the client.
 */
#include "zelno/security_headers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/client.h"
#include "net/proxy.h"
#include "net/server.h"
#include "ozk/ozk.h"

namespace {

// A separate copy of the policy text rather than a reference to the service's, so any change to
// the service's policy makes these tests fail.
constexpr char kPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-src 'self'; frame-ancestors 'self'; base-uri 'none'; form-action 'self'; object-src 'none'";

std::string TerminalPolicy() {
  std::string p = kPolicy;
  const std::string from = "style-src 'self';";
  // Should the base policy lose this exact style directive, find returns npos and replace throws
  // std::out_of_range, failing the test.
  p.replace(p.find(from), from.size(), "style-src 'self' 'unsafe-inline';");
  return p;
}

using Values = std::vector<std::string>;

// Copied into a vector so that EXPECT_EQ compares and prints every value of the field, which
// catches a duplicate as well as a wrong value.
Values ValuesOf(const net::Headers& h, std::string_view name) {
  const auto v = h.Values(name);
  return {v.begin(), v.end()};
}

// What the terminal program sends of its own: each field also ours, with
// other values, and one that is not.
void AddForeignFields(net::Headers& h) {
  h.Add("Content-Security-Policy", "default-src *");
  h.Add("X-Frame-Options", "DENY");
  h.Add("X-Content-Type-Options", "nosniff");
  h.Add("Referrer-Policy", "unsafe-url");
  h.Add("Strict-Transport-Security", "max-age=1");
  h.Add("X-Relayed", "kept");
}

void ExpectOurFields(const net::Headers& h, std::string_view path, bool https) {
  const std::string policy = path.starts_with("/tty/") ? TerminalPolicy() : std::string(kPolicy);
  EXPECT_EQ(ValuesOf(h, "Content-Security-Policy"), Values{policy});
  EXPECT_EQ(ValuesOf(h, "X-Frame-Options"), Values{"SAMEORIGIN"});
  EXPECT_EQ(ValuesOf(h, "X-Content-Type-Options"), Values{"nosniff"});
  EXPECT_EQ(ValuesOf(h, "Referrer-Policy"), Values{"no-referrer"});
  EXPECT_EQ(ValuesOf(h, "Strict-Transport-Security"), https ? Values{"max-age=31536000"} : Values{});
}

class TextReader final : public net::Reader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}
  // Hands out the text in pieces no larger than the buffer and returns 0 once it is used up.
  std::size_t Read(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), text_.size());
    std::memcpy(buf.data(), text_.data(), n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

TEST(SecurityHeaders, EveryWayOfAnsweringCarriesThemOnce) {
  // Each route relays foreign fields and starts its answer another way.
  net::Router routes;
  routes.Handle("/status", [](net::ResponseWriter& w, net::Request&) {
    AddForeignFields(w.Header());
    w.WriteHeader(201);
    w.Write("a");
  });
  routes.Handle("/write", [](net::ResponseWriter& w, net::Request&) {
    AddForeignFields(w.Header());
    w.Write("a");
  });
  routes.Handle("/flush", [](net::ResponseWriter& w, net::Request&) {
    AddForeignFields(w.Header());
    w.Flush();
  });
  routes.Handle("/copy", [](net::ResponseWriter& w, net::Request&) {
    AddForeignFields(w.Header());
    TextReader body("a");
    w.Copy(body);
  });
  routes.Handle("/empty", [](net::ResponseWriter& w, net::Request&) { AddForeignFields(w.Header()); });
  routes.Handle("/tty/", [](net::ResponseWriter& w, net::Request&) {
    AddForeignFields(w.Header());
    w.WriteHeader(200);
  });
  // "/ttyx" shares the terminal prefix but not its slash, so it must get the strict policy.
  routes.Handle("/ttyx", [](net::ResponseWriter& w, net::Request&) { w.WriteHeader(200); });

  // "/tty/ws" reaches the "/tty/" handler and gets the terminal policy; "/tty", "/a//b" and
  // "/nothing" are answered by the router itself with 301 or 404, so answers no handler writes are
  // covered as well.
  struct {
    const char* target;
    int status;
  } cases[] = {
      {"/status", 201}, {"/write", 200}, {"/flush", 200},   {"/copy", 200},       {"/empty", 200},
      {"/tty/", 200},   {"/tty/ws", 200}, {"/ttyx", 200},   {"/tty", 301},        {"/nothing", 404},
      {"/a//b", 301},
  };
  for (const bool https : {false, true}) {
    // std::ref hands the router over by reference rather than by copy, so routes must outlive
    // handler, which holds within this scope.
    const net::Handler handler = zelno::withSecurityHeaders(std::ref(routes), https);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.target) + (https ? " over HTTPS" : " over HTTP"));
      net::Request r("GET", c.target);
      net::RecordingWriter w;
      handler(w, r);
      EXPECT_EQ(w.Status(), c.status);
      ExpectOurFields(w.Header(), c.target, https);
      // Only handlers that add the foreign fields can pass X-Relayed on; the router's redirects
      // and not-found answers and the "/ttyx" handler add none.
      if (c.status < 300 && std::string_view(c.target) != "/ttyx") {
        EXPECT_EQ(w.Header().Get("X-Relayed"), "kept") << "other fields pass";
      }
    }
  }
}

// A server on loopback serving `handler` until it goes.
class Loopback {
 public:
  explicit Loopback(net::Handler handler) : server_(Options(std::move(handler))) {
    ozk::Assert(server_.Listen());
    serving_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~Loopback() {
    // Close has to come first: it is what makes Serve return on the other thread, and join would
    // otherwise wait for ever.
    server_.Close();
    serving_.join();
  }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  std::string Addr() const { return server_.Addr(); }

 private:
  static net::ServerOptions Options(net::Handler handler) {
    net::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = std::move(handler);
    return o;
  }

  net::Server server_;
  std::thread serving_;
};

TEST(SecurityHeaders, TheProxiedTerminalCarriesOursNotItsOwn) {
  const Loopback terminal([](net::ResponseWriter& w, net::Request&) {
    AddForeignFields(w.Header());
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    w.Write("<!DOCTYPE html>");
  });
  // The wrapper only sets fields on what ReverseProxy relays, and with https false the terminal's
  // HSTS field must vanish rather than pass.
  const Loopback front(zelno::withSecurityHeaders(net::ReverseProxy(terminal.Addr()), false));

  net::ClientRequest req;
  req.url = "http://" + front.Addr() + "/tty/?arg=a&arg=b";
  req.timeout = std::chrono::seconds(10);
  const net::ClientResponse resp = net::Do(req);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "<!DOCTYPE html>");
  EXPECT_EQ(resp.header.Get("X-Relayed"), "kept");
  ExpectOurFields(resp.header, "/tty/", false);
}

}  // namespace
