// The escort's sign-in against the development UMS, typed on a
// pseudo-terminal; the one-time password; the idle countdown.
#include "zelno/login.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "net/url.h"
#include "ozk/ozk.h"
#include "utils/consts.h"
#include "utils/http.h"
#include "zelno/escort_test_support.h"

namespace {

using namespace std::chrono_literals;
using escort_test::Param;
using escort_test::Pty;

// A sign-in running on its own thread, answering on a pseudo-terminal.
class Signin {
 public:
  // login runs on its own thread with the pty's slave as both input and output. ozk::Catch turns a
  // raised error into a returned value, so Result gives the user and the error together. pty_ is
  // declared before result_, so it exists before the thread starts and is destroyed after it.
  Signin() {
    result_ = std::async(std::launch::async, [this] {
      zelno::usr u;
      const ozk::Err err = ozk::Catch([&] { u = zelno::login({pty_.Slave(), pty_.Slave()}); });
      return std::pair{u, err};
    });
  }
  // The future of std::async blocks in its destructor until the thread ends, so an unanswered
  // question would otherwise hang the test.
  ~Signin() {
    // A test that failed early: end the questions so that the thread ends.
    if (result_.valid() && result_.wait_for(0s) != std::future_status::ready) pty_.Send("\x04\x04\x04");
  }

  // Waits for the question `label` and types `answer` and Enter.
  void Answer(const std::string& label, const std::string& answer) {
    // Waits for the question text, "label: ", on the terminal, and "\r" is Enter as a terminal
    // sends it. A failing ASSERT only returns from Answer.
    ASSERT_TRUE(pty_.Expect(label + ": ")) << "no question " << label << " in:\n" << pty_.Output();
    pty_.Send(answer + "\r");
  }
  std::pair<zelno::usr, ozk::Err> Result() {
    // Waits up to 30 s. On timeout the failure is recorded and the input is ended, so the sign-in
    // raises and get() can return.
    if (result_.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the sign-in did not end:\n" << pty_.Output();
      pty_.Send("\x04\x04\x04");
    }
    return result_.get();
  }
  Pty& Terminal() { return pty_; }

 private:
  Pty pty_;
  std::future<std::pair<zelno::usr, ozk::Err>> result_;
};

class Login : public ::testing::Test {
 protected:
  // The UMS address is shared by all tests of this process; an empty address means no development
  // UMS, and the test stops there.
  void SetUp() override {
    ozk::SetLogWriter(nullptr);
    const std::string url = escort_test::SharedUmsUrl();
    ASSERT_FALSE(url.empty()) << "the development UMS is not running";
    utils::SetUMS(url);
  }

  // The sign-in call this process made last, from the UMS's call log.
  static nlohmann::json LastLoginCall() {
    // login sends this process's pid as _session, so calls made by other processes using the same
    // UMS are skipped. The result is the last match, or null when there is none.
    nlohmann::json last;
    for (const auto& call : escort_test::SharedUmsCalls()) {
      if (call.value("path", "") == "/api/um/login" && Param(call, "_session") == std::to_string(::getpid())) {
        last = call;
      }
    }
    return last;
  }
};

TEST_F(Login, AsksTheFirstMethodOnlyWithoutMfa) {
  Signin s;
  // The padded name reaches the UMS as "alice" because ask trims answers.
  s.Answer("用户名", "  alice  ");
  s.Answer("密码", "alice123");
  const auto [u, err] = s.Result();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(u.Login, "alice");
  EXPECT_FALSE(u.Token.empty());
  // Collects what the terminal still prints before the output is searched.
  s.Terminal().Drain(200ms);
  EXPECT_EQ(s.Terminal().Output().find("动态口令"), std::string::npos) << "the second factor was asked";
  EXPECT_EQ(s.Terminal().Output().find("alice123"), std::string::npos) << "the password was shown";

  const auto call = LastLoginCall();
  ASSERT_FALSE(call.is_null());
  EXPECT_EQ(call.value("method", ""), "POST");
  std::vector<std::string> names;
  for (const auto& p : call["params"]) names.push_back(p[0]);
  std::sort(names.begin(), names.end());
  // Exactly five parameters: realm, ttl and _session set by login itself, plus the two answered
  // fields.
  EXPECT_EQ(names, (std::vector<std::string>{"_session", "login", "password", "realm", "ttl"}));
  EXPECT_EQ(Param(call, "realm"), "zelno");
  EXPECT_EQ(Param(call, "login"), "alice");
  EXPECT_EQ(Param(call, "ttl"), "259200");
}

TEST_F(Login, EmptyAnswersShowTheHintAndAskAgain) {
  Signin s;
  // Blanks trim to an empty answer, which prints the field's hint and asks again; the terminal
  // shows the hint's line end as "\r\n".
  s.Answer("用户名", "   ");
  ASSERT_TRUE(s.Terminal().Expect("用户名不能为空\r\n")) << s.Terminal().Output();
  s.Answer("用户名", "alice");
  s.Answer("密码", "");
  ASSERT_TRUE(s.Terminal().Expect("密码不能为空\r\n")) << s.Terminal().Output();
  s.Answer("密码", "alice123");
  const auto [u, err] = s.Result();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(u.Login, "alice");
}

// A password is sent as typed, blanks included: the UMS refuses it, and the
// refusal is the error.
TEST_F(Login, PasswordIsNotTrimmedAndARefusalIsRaised) {
  Signin s;
  s.Answer("用户名", "alice");
  s.Answer("密码", " alice123 ");
  const auto [u, err] = s.Result();
  // A refusal comes back as the error text of the UMS call, and the user stays default, with an
  // empty token.
  EXPECT_EQ(err.Text(), "HTTP/401 用户名或密码错误");
  EXPECT_EQ(u.Token, "");
  EXPECT_EQ(Param(LastLoginCall(), "password"), " alice123 ");
}

TEST_F(Login, AnswersAreCutTo256BytesWithoutSplittingACharacter) {
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "密";  // 300 bytes, 3 per character
  Signin s;
  s.Answer("用户名", std::string(300, 'a'));
  s.Answer("密码", wide);
  const auto [u, err] = s.Result();
  EXPECT_TRUE(err);
  const auto call = LastLoginCall();
  EXPECT_EQ(Param(call, "login"), std::string(256, 'a'));
  // The password is 100 three-byte characters. Byte 256 is the second byte of character 85, so the
  // cut steps back to 255 bytes, 85 whole characters; the name of 300 single bytes is cut at 256.
  EXPECT_EQ(Param(call, "password"), wide.substr(0, 255));
}

TEST_F(Login, EndOfInputEndsTheSignIn) {
  Signin s;
  ASSERT_TRUE(s.Terminal().Expect("用户名: "));
  // Ctrl-D at the question ends the input, and the sign-in raises "EOF".
  s.Terminal().Send("\x04");
  EXPECT_EQ(s.Result().second.Text(), "EOF");
}

// Two methods with mfa set: both are asked, but a field whose id is already
// a parameter (realm, or login a second time) is not.
TEST_F(Login, MfaAsksEveryMethodSkippingKnownFields) {
  // A UMS of this test's own, with mfa set and two methods. realm is already a parameter before
  // the questions begin, and login is answered in the first method, so neither is asked again;
  // only the one-time code is new.
  const auto field = [](const char* id, const char* type, const char* label) {
    return nlohmann::json{{"id", id}, {"type", type}, {"label", label}, {"hint", std::string(label) + "不能为空"}};
  };
  const nlohmann::json users = {
      {"mfa", 1},
      {"methods",
       {{{"args", {field("login", "text", "用户名"), field("password", "password", "密码"), field("realm", "text", "领域")}}},
        {{"args", {field("login", "text", "再次输入用户名"), field("code", "text", "动态口令")}}}}},
      {"users", {{{"login", "alice"}, {"password", "alice123"}, {"code", "246810"}, {"realm", "zelno"}}}},
  };
  escort_test::PrivateUms ums(users);
  utils::SetUMS(ums.Url());
  Signin s;
  s.Answer("用户名", "alice");
  s.Answer("密码", "alice123");
  s.Answer("动态口令", "246810");
  const auto [u, err] = s.Result();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(u.Login, "alice");
  EXPECT_EQ(s.Terminal().Output().find("领域"), std::string::npos);
  EXPECT_EQ(s.Terminal().Output().find("再次输入用户名"), std::string::npos);
  const auto calls = ums.Calls();
  ASSERT_FALSE(calls.empty());
  // The last call to this UMS carries the second method's code.
  EXPECT_EQ(Param(calls.back(), "code"), "246810");
}

TEST_F(Login, QuestionsFromPlainInput) {
  // Pipes instead of a terminal: nothing is echoed, and the writing end is closed so the third
  // question meets the end of the input.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const std::string typed = "  bob \n secret \n";
  ASSERT_EQ(::write(in[1], typed.data(), typed.size()), ssize_t(typed.size()));
  ::close(in[1]);
  const zelno::Term t{in[0], out[1]};
  EXPECT_EQ(zelno::ask("用户名", t), "bob");
  EXPECT_EQ(zelno::askPass("密码", t), " secret ");
  EXPECT_THROW(zelno::ask("用户名", t), std::exception);
  ::close(out[1]);
  char buf[256];
  const ssize_t n = ::read(out[0], buf, sizeof buf);
  // A single read suffices because the output is small and its writer is closed. askPass adds the
  // "\n" itself because its input is not a terminal.
  EXPECT_EQ(std::string(buf, std::size_t(std::max<ssize_t>(n, 0))), "用户名: 密码: \n用户名: ");
  ::close(in[0]);
  ::close(out[0]);
}

TEST_F(Login, GetAccessGivesAOneTimePassword) {
  net::Values args;
  // The token comes from a direct call to the login endpoint, not from zelno::login.
  for (const auto& [k, v] : {std::pair{"realm", "zelno"}, {"login", "alice"}, {"password", "alice123"}}) args.Set(k, v);
  nlohmann::json data;
  ASSERT_FALSE(utils::ZivReq("POST", utils::UMSApi("login"), args, &data));
  const std::string token = data.value("token", "");

  const auto [code, err] = zelno::getAccess(token);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(code.empty());
  nlohmann::json query;
  for (const auto& call : escort_test::SharedUmsCalls()) {
    if (call.value("path", "") == "/api/um/user/query" && Param(call, "t") == token) query = call;
  }
  EXPECT_EQ(Param(query, "cnt"), "1");
  EXPECT_EQ(Param(query, "ttl"), "300");

  // An unknown token yields an empty code together with the UMS's refusal.
  const auto [none, refused] = zelno::getAccess("no-such-token");
  EXPECT_EQ(refused.Text(), "HTTP/401 令牌无效或已过期");
  EXPECT_EQ(none, "");
}

TEST(Ticker, RefusesACounterBelowOne) {
  for (int n : {0, -1}) {
    // Both values are refused before any countdown is started.
    const ozk::Err err = ozk::Catch([&] { zelno::startTicker(n); });
    EXPECT_EQ(err.Text(), "counter must be positive") << n;
  }
}

TEST(Ticker, EndsTheProcessWhenIdle) {
  // Run in a child process, because the countdown ends the process it runs in.
  const auto o = escort_test::InChild([] {
    zelno::startTicker(2);
    std::this_thread::sleep_for(30s);
  });
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.ends_with("escort: idle timeout\n")) << o.err;
  EXPECT_GE(o.elapsed, 3500ms);  // two seconds, then the pause of exit
  EXPECT_LT(o.elapsed, 20s);
}

// Restarts replace the running countdown instead of adding a second one,
// which would count twice as fast.
TEST(Ticker, RestartReplacesTheCountdown) {
  const auto o = escort_test::InChild([] {
    zelno::startTicker(3);
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < 3; ++i) zelno::startTicker(3);
    std::this_thread::sleep_for(30s);
  });
  EXPECT_EQ(o.status, 1);
  EXPECT_GE(o.elapsed, 6s);  // 1.5 s, 3 s from the restart, the 2 s pause
  EXPECT_LT(o.elapsed, 25s);
}

TEST(Ticker, StopHoldsTheCountdownUntilRestarted) {
  // The countdown is stopped before its first second passes, so the child is still alive after 2.5
  // s and prints, then a fresh one-second countdown ends it.
  const auto o = escort_test::InChild([] {
    zelno::startTicker(1);
    zelno::stopTicker();
    std::this_thread::sleep_for(2500ms);
    std::fputs("still here\n", stdout);
    zelno::startTicker(1);
    std::this_thread::sleep_for(30s);
  });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "still here\n");
  EXPECT_TRUE(o.err.ends_with("escort: idle timeout\n")) << o.err;
  // 2.5 s held, the one-second count, then the pause of exit.
  EXPECT_GE(o.elapsed, 5s);
}

}  // namespace
