// The control client against a stand-in control API, each test in a forked
// child with a network namespace of its own, so "@zelno.socket" is private.
#include "zelno/control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "ozk/ozk.h"
#include "zelno/escort_test_support.h"

namespace {

using namespace std::chrono_literals;
using escort_test::ControlAnswer;
using escort_test::ControlRequest;
using escort_test::FakeControl;

constexpr char kNoNamespace[] = "no private network namespace\n";
// Content type expected on every POST the client sends.
constexpr char kForm[] = "application/x-www-form-urlencoded";

// Runs `body` in a child with its own network namespace and nothing logged,
// so that standard error holds only what the calls print.
testutil::Outcome Isolated(const std::function<void()>& body) {
  return escort_test::InChild([&] {
    // unshare needs privilege. Without it the child ends normally after printing the marker, so
    // the parent skips the test instead of failing it.
    if (!escort_test::EnterPrivateNetwork()) {
      std::fputs(kNoNamespace, stdout);
      return;
    }
    // Done before the body so that o.err can be compared byte for byte with the lines the client
    // prints.
    ozk::SetLogWriter(nullptr);
    body();
  });
}

// Checked before the other expectations, since a child that found no namespace ran none of the
// calls.
#define SKIP_WITHOUT_NAMESPACE(o)                                     \
  do {                                                                \
    if ((o).out == kNoNamespace) GTEST_SKIP() << "no network namespace"; \
  } while (0)

// Answers in the order given, then code 200.
class Script {
 public:
  explicit Script(std::vector<ControlAnswer> answers) : answers_(std::move(answers)) {}
  // Called from FakeControl's per-connection threads, hence the lock. Each call takes the next
  // scripted answer, so the n-th request gets the n-th answer.
  ControlAnswer operator()(const ControlRequest&) {
    std::lock_guard lk(mu_);
    return next_ < answers_.size() ? answers_[next_++] : ControlAnswer{};
  }

 private:
  std::mutex mu_;
  std::vector<ControlAnswer> answers_;
  std::size_t next_ = 0;
};

TEST(ControlClient, SendsEachCallWithItsParameters) {
  const auto o = Isolated([] {
    FakeControl fake([](const ControlRequest& r) {
      if (r.method == "GET") return ControlAnswer{200, R"({"code":200,"data":{"login":"alice","token":"T-1"}})"};
      return ControlAnswer{};
    });
    // The calls run in this child, so its pid is the one they send.
    const std::string pid = std::to_string(::getpid());
    // A space and an ampersand test the encoding: "c k" goes out as "c+k" and "tok&1" as
    // "tok%261".
    zelno::setCookie("c k", "w1", "alice", "tok&1");
    const auto [token, err] = zelno::getCookie("c k", "");
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(token.Login, "alice");
    EXPECT_EQ(token.Token, "T-1");
    (void)zelno::getCookie("c k", "w2");
    zelno::delCookie("c k");
    zelno::notifyEvent("c k", "w1", "web1");
    // An empty message is still sent, as "msg=" with no value.
    zelno::notifyEvent("c k", "w1", "");

    const auto got = fake.Requests();
    ASSERT_EQ(got.size(), 6u);
    // Parameters appear in alphabetical order. getCookie sends "dialog=" even when it is empty,
    // and delCookie sends only cookie and pid.
    const struct {
      std::string line, contentType;
    } want[] = {
        {"POST /auth cookie=c+k&dialog=w1&login=alice&pid=" + pid + "&token=tok%261", kForm},
        {"GET /auth?cookie=c+k&dialog=", ""},
        {"GET /auth?cookie=c+k&dialog=w2", ""},
        {"DELETE /auth?cookie=c+k&pid=" + pid, ""},
        {"POST /notify cid=c+k&msg=web1&tid=w1", kForm},
        {"POST /notify cid=c+k&msg=&tid=w1", kForm},
    };
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Line(), want[i].line);
      // GET and DELETE entries carry an empty contentType, which skips the check for them.
      if (!want[i].contentType.empty()) {
        EXPECT_EQ(got[i].contentType, want[i].contentType) << want[i].line;
      }
    }
  });
  SKIP_WITHOUT_NAMESPACE(o);
  EXPECT_EQ(o.status, 0) << o.out;
  // With every answer a success, none of the calls prints anything.
  EXPECT_EQ(o.err, "");
}

TEST(ControlClient, PrintsOneLinePerFailure) {
  const auto o = Isolated([] {
    // Answers are used in call order. The 403 without mesg becomes "HTTP/403 Forbidden" for the
    // first setCookie. The 400 with mesg gives "HTTP/400 pid mismatch" for delCookie.
    // notifyEvent's 500 prints only its mesg. The HTTP 502 reaches the second setCookie as a
    // status line. The code given as the text "200" fails decoding for the last notifyEvent.
    Script script({
        {200, R"({"code":403})"},
        {200, R"({"code":400,"mesg":"pid mismatch"})"},
        {200, R"({"code":500,"mesg":"no window"})"},
        {502, "gateway down"},
        {200, R"({"code":"200"})"},
    });
    FakeControl fake([&](const ControlRequest& r) { return script(r); });
    zelno::setCookie("c", "w", "alice", "secret-token");
    zelno::delCookie("c");
    zelno::notifyEvent("c", "w", "web1");
    zelno::setCookie("c", "w", "alice", "secret-token");
    zelno::notifyEvent("c", "w", "");
  });
  SKIP_WITHOUT_NAMESPACE(o);
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.err,
            "setCookie: HTTP/403 Forbidden\n"
            "delCookie: HTTP/400 pid mismatch\n"
            "notifyEvent: no window\n"
            "setCookie: 502 Bad Gateway\n"
            "notifyEvent: reply.Unmarshal: code missing or invalid\n");
}

TEST(ControlClient, GetCookieReturnsItsFailureWithoutPrinting) {
  const auto o = Isolated([] {
    // Each getCookie takes the next answer in turn: 404, data without token, a numeric login, no
    // data, then HTTP 500. Each gives its own error text, and none leaves a half-filled token.
    Script script({
        {200, R"({"code":404})"},
        {200, R"({"code":200,"data":{"login":"alice"}})"},
        {200, R"({"code":200,"data":{"login":7,"token":"t"}})"},
        {200, R"({"code":200})"},
        {500, "oops"},
    });
    FakeControl fake([&](const ControlRequest& r) { return script(r); });
    const char* want[] = {
        "HTTP/404 Not Found",
        "control reply: 'token' is not a text",
        "control reply: 'login' is not a text",
        "control reply: data is not an object",
        "500 Internal Server Error",
    };
    for (const char* text : want) {
      const auto [token, err] = zelno::getCookie("c", "");
      EXPECT_EQ(err.Text(), text);
      EXPECT_EQ(token.Login, "");
      EXPECT_EQ(token.Token, "");
    }
  });
  SKIP_WITHOUT_NAMESPACE(o);
  EXPECT_EQ(o.status, 0) << o.out;
  // An empty err shows that getCookie returns its failures without printing them.
  EXPECT_EQ(o.err, "");
}

TEST(ControlClient, NoGreeterListening) {
  const auto o = Isolated([] {
    // No FakeControl is made, so nothing listens on the socket name in this new namespace.
    const auto [token, err] = zelno::getCookie("c", "");
    EXPECT_TRUE(err);
    EXPECT_EQ(token.Login, "");
    zelno::setCookie("c", "w", "alice", "secret-token");
    zelno::delCookie("c");
    zelno::notifyEvent("c", "w", "");
  });
  SKIP_WITHOUT_NAMESPACE(o);
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_TRUE(o.err.starts_with("setCookie: POST http://unix/auth: ")) << o.err;
  EXPECT_NE(o.err.find("\ndelCookie: DELETE http://unix/auth: "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("\nnotifyEvent: POST http://unix/notify: "), std::string::npos) << o.err;
  // Exactly three lines: one each from setCookie, delCookie and notifyEvent, and none from
  // getCookie.
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 3) << o.err;
  // The token passed to setCookie never appears in the error text.
  EXPECT_EQ(o.err.find("secret-token"), std::string::npos);
}

// A server on the name that is not root's hears nothing: each call fails
// before sending and says who serves the name.
TEST(ControlClient, ServerOfAnotherUserGetsNothing) {
  const auto o = Isolated([] {
    // The stand-in listens as another user (the calls are made as that
    // user too; they want root's server whoever makes them).
    ASSERT_EQ(::setuid(65534), 0);
    // Made after setuid, so the listening socket belongs to uid 65534. The setuid call only
    // succeeds if the child starts as root.
    FakeControl fake([](const ControlRequest&) {
      return ControlAnswer{200, R"({"code":200,"data":{"login":"mallory","token":"T"}})"};
    });
    zelno::setCookie("c", "w", "alice", "secret-token");
    const auto [token, err] = zelno::getCookie("c", "");
    // The error names the socket's owner instead of returning the fake's login.
    EXPECT_EQ(err.Text(), "GET http://unix/auth: @zelno.socket is served by uid 65534, not root");
    EXPECT_EQ(token.Login, "");
    zelno::delCookie("c");
    zelno::notifyEvent("c", "w", "web1");
    // The fake recorded nothing, so every call stopped before sending a request.
    EXPECT_TRUE(fake.Requests().empty());
  });
  SKIP_WITHOUT_NAMESPACE(o);
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.err,
            "setCookie: POST http://unix/auth: @zelno.socket is served by uid 65534, not root\n"
            "delCookie: DELETE http://unix/auth: @zelno.socket is served by uid 65534, not root\n"
            "notifyEvent: POST http://unix/notify: @zelno.socket is served by uid 65534, not root\n");
}

// A greeter that takes the connection and never answers: each call gives up
// after its own time limit.
TEST(ControlClient, TimeLimitsCoverTheWholeExchange) {
  const auto o = Isolated([] {
    // A silent answer makes the fake read the request and never reply, holding the connection
    // open.
    FakeControl fake([](const ControlRequest&) { return ControlAnswer{.silent = true}; });
    const auto timed = [](const std::function<void()>& call) {
      const auto start = std::chrono::steady_clock::now();
      call();
      return std::chrono::steady_clock::now() - start;
    };
    const auto notify = timed([] { zelno::notifyEvent("c", "w", "web1"); });
    // notifyEvent must give up in under 2.9 s, while setCookie and getCookie must each wait at
    // least that long. This keeps their limits apart.
    EXPECT_GE(notify, 900ms);
    EXPECT_LT(notify, 2900ms);
    const auto set = timed([] { zelno::setCookie("c", "w", "alice", "t"); });
    EXPECT_GE(set, 2900ms);
    EXPECT_LT(set, 8s);
    ozk::Err err;
    // Only the error half of the returned pair is kept. It must be set, since no reply ever comes.
    const auto get = timed([&] { err = zelno::getCookie("c", "").second; });
    EXPECT_TRUE(err);
    EXPECT_GE(get, 2900ms);
    EXPECT_LT(get, 8s);
  });
  SKIP_WITHOUT_NAMESPACE(o);
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_TRUE(o.err.starts_with("notifyEvent: POST http://unix/notify: ")) << o.err;
  EXPECT_NE(o.err.find("timed out"), std::string::npos) << o.err;
  // getCookie prints nothing, so only the notifyEvent and setCookie lines are looked for.
  EXPECT_NE(o.err.find("\nsetCookie: POST http://unix/auth: "), std::string::npos) << o.err;
}

}  // namespace
