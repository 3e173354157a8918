// The escort command as ttyd runs it: the executable on a terminal, as an
// unprivileged user, in a network namespace of its own with a stand-in
// control API and a development UMS; ssh is a stand-in found first on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "zelno/escort_test_support.h"

namespace {

namespace fs = std::filesystem;
using escort_test::ControlAnswer;
using escort_test::ControlRequest;
using escort_test::Pty;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Everything below `dir` as one text, to look for secrets.
std::string SlurpTree(const std::string& dir) {
  std::string all;
  if (!fs::exists(dir)) return all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) all += Slurp(e.path());
  }
  return all;
}

class Escort : public ::testing::Test {
 protected:
  void SetUp() override {
    // The escort runs as nobody and writes its log and recordings here.
    fs::permissions(tmp_.Path(), fs::perms::all);
    fs::create_directories(tmp_.Path() + "/bin");
    escort_test::WriteScript(tmp_.Path() + "/bin", "ssh", "echo \"FAKE-SSH $*\"\nexit 0\n");
  }

  // Runs `drive` against an escort started in a sandbox whose control API
  // answers GET /auth with `held`; prints the escort's status, its pid and
  // the control requests for the parent to check.
  testutil::Outcome Run(const ControlAnswer& held, const std::function<void(Pty&)>& drive) {
    return escort_test::InChild(
        [&] {
          if (!escort_test::EnterPrivateNetwork()) {
            std::puts("no private network namespace");
            return;
          }
          escort_test::PrivateUms ums(escort_test::DemoUsers(), tmp_.Path() + "/ums");
          escort_test::FakeControl control([&](const ControlRequest& r) {
            return r.method == "GET" ? held : ControlAnswer{};
          });
          const std::string config = tmp_.Path() + "/zelno.yaml";
          std::ofstream(config) << "ums: " << ums.Url() << "\nbind: 127.0.0.1\nlogging: {path: " << tmp_.Path()
                                << "/log}\nhosts:\n  - {name: web1, addr: 127.0.0.1, desc: 第一台}\n";
          Pty pty;
          const pid_t pid = escort_test::SpawnOnPty(
              pty,
              {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ZELNO_EXE, "-c", config,
               "escort", "ck", "win-1"},
              {"PATH=" + tmp_.Path() + "/bin:/usr/bin:/bin", "TERM=xterm"});
          drive(pty);
          const int status = escort_test::WaitChild(pid, std::chrono::seconds(30));
          pty.Drain(std::chrono::seconds(2));
          std::printf("status=%d pid=%d\n", status, pid);
          for (const auto& r : control.Requests()) std::printf("%s\n", r.Line().c_str());
          std::printf("-- terminal:\n%s\n", pty.Output().c_str());
        },
        std::chrono::seconds(120));
  }

  escort_test::TempDir tmp_;
};

// The pid that the child printed.
std::string PidOf(const std::string& out) {
  std::smatch m;
  return std::regex_search(out, m, std::regex("pid=(\\d+)")) ? m[1].str() : "?";
}

TEST_F(Escort, SignsInConnectsAndExits) {
  const auto o = Run({200, R"({"code":404})"}, [](Pty& pty) {
    ASSERT_TRUE(pty.Expect("用户名: ")) << pty.Output();
    pty.Send("alice\r");
    ASSERT_TRUE(pty.Expect("密码: ")) << pty.Output();
    pty.Send("alice123\r");
    ASSERT_TRUE(pty.Expect("请输入命令（可以使用TAB或⬇ 选择）\r\n")) << pty.Output();
    ASSERT_TRUE(pty.Expect("> ")) << pty.Output();
    ASSERT_TRUE(pty.Expect("连接服务器")) << "no completion menu at the start:\n" << pty.Output();
    pty.Send("connect web1\r");
    ASSERT_TRUE(pty.Expect("您的一次性登录密码为: \x1b[93m")) << pty.Output();
    ASSERT_TRUE(pty.Expect("FAKE-SSH -l alice 127.0.0.1")) << pty.Output();
    ASSERT_TRUE(pty.Expect("> ")) << pty.Output();
    pty.Send("exit\r");
  });
  if (o.out.starts_with("no private network")) GTEST_SKIP() << o.out;
  ASSERT_EQ(o.status, 0) << o.out;
  const std::string pid = PidOf(o.out);
  EXPECT_NE(o.out.find("status=0 "), std::string::npos) << o.out;

  // The control calls in their order; the token is the one the UMS gave.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(o.out, m, std::regex("POST /auth cookie=ck&dialog=win-1&login=alice&pid=" + pid +
                                                     "&token=([^\\n&]+)\\n")))
      << o.out;
  const std::string token = m[1];
  const std::string calls = "POST /notify cid=ck&msg=&tid=win-1\n"
                            "GET /auth?cookie=ck&dialog=\n"
                            "POST /auth cookie=ck&dialog=win-1&login=alice&pid=" +
                            pid + "&token=" + token +
                            "\n"
                            "POST /notify cid=ck&msg=web1&tid=win-1\n"
                            "POST /notify cid=ck&msg=&tid=win-1\n"
                            "DELETE /auth?cookie=ck&pid=" +
                            pid + "\n";
  // The audit trail's events go to the greeter in between.
  std::string others, events;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, std::regex("^POST /audit cookie=ck&data=(.*)&event=([a-z.]+)&pid=" + pid + "$"))) {
      events += std::string(m[2]) + " ";
      EXPECT_EQ(std::string(m[1]).find(token), std::string::npos) << "the token in an event: " << line;
    } else {
      others += line + "\n";
    }
  }
  EXPECT_NE(others.find(calls), std::string::npos) << o.out;
  EXPECT_EQ(events, "signin.succeeded otp.issued connection.started connection.ended ") << o.out;

  // One recording in the session-log tree; the secrets stay out of the log.
  std::vector<std::string> recordings;
  for (const auto& e : fs::recursive_directory_iterator(tmp_.Path() + "/log/sessions")) {
    if (e.is_regular_file()) recordings.push_back(fs::relative(e.path(), tmp_.Path() + "/log").string());
  }
  ASSERT_EQ(recordings.size(), 2u) << o.out;
  const std::regex layout(R"(sessions/\d{4}/\d{2}/\d{2}/web1/\d{6}_alice\.)" + pid + R"(\.(script|timing))");
  for (const auto& r : recordings) EXPECT_TRUE(std::regex_match(r, layout)) << r;
  const std::string logs = SlurpTree(tmp_.Path() + "/log");
  EXPECT_EQ(logs.find(token), std::string::npos) << "the access token reached the log";
  EXPECT_EQ(logs.find("alice123"), std::string::npos) << "the password reached the log";
  std::smatch otp;
  ASSERT_TRUE(std::regex_search(o.out, otp, std::regex("您的一次性登录密码为: \x1b\\[93m([^\x1b]+)\x1b")));
  EXPECT_EQ(logs.find(otp[1].str()), std::string::npos) << "the one-time password reached the log";
}

// A sign-in held by another terminal of the browser is taken over without
// questions; Ctrl+D leaves the jar item in place.
TEST_F(Escort, ReusesTheBrowsersSignIn) {
  const auto o = Run({200, R"({"code":200,"data":{"login":"bob","token":"held-token"}})"}, [](Pty& pty) {
    ASSERT_TRUE(pty.Expect("请输入命令（可以使用TAB或⬇ 选择）")) << pty.Output();
    ASSERT_TRUE(pty.Expect("> ")) << pty.Output();
    pty.Send("\x04");
  });
  if (o.out.starts_with("no private network")) GTEST_SKIP() << o.out;
  ASSERT_EQ(o.status, 0) << o.out;
  const std::string pid = PidOf(o.out);
  EXPECT_NE(o.out.find("status=0 "), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("用户名"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("GET /auth?cookie=ck&dialog=\n"
                       "POST /auth cookie=ck&dialog=win-1&login=bob&pid=" +
                       pid + "&token=held-token\n-- terminal:"),
            std::string::npos)
      << o.out;
}

// A failed sign-in ends the escort through the entry point.
TEST_F(Escort, RefusedSignInEndsTheEscort) {
  const auto o = Run({200, R"({"code":404})"}, [](Pty& pty) {
    ASSERT_TRUE(pty.Expect("用户名: ")) << pty.Output();
    pty.Send("alice\r");
    ASSERT_TRUE(pty.Expect("密码: ")) << pty.Output();
    pty.Send("wrong\r");
  });
  if (o.out.starts_with("no private network")) GTEST_SKIP() << o.out;
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("status=1 "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("zelno: error: HTTP/401 用户名或密码错误"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("POST /auth"), std::string::npos) << o.out;
}

}  // namespace
