// Recorded connections: the command line, the session-log tree, and the
// real `script` running a stand-in `ssh` found first on PATH (a target host
// with sshd comes with the end-to-end tests).
#include "zelno/connect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "net/url.h"
#include "ozk/ozk.h"
#include "utils/consts.h"
#include "utils/http.h"
#include "zelno/conf.h"
#include "zelno/escort_test_support.h"
#include "zelno/login.h"
#include "zelno/menu.h"

namespace {

namespace fs = std::filesystem;
using escort_test::ControlAnswer;
using escort_test::ControlRequest;

// tm_year counts from 1900 and tm_mon from 0; other fields stay zero, which is enough for the
// %Y/%m/%d and %H%M%S formats used.
std::tm At(int year, int mon, int day, int h, int m, int s) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The recordings below `root`, as paths relative to it.
std::vector<std::string> Recordings(const std::string& root) {
  std::vector<std::string> found;
  // A log root that was never created gives no recordings.
  if (!fs::exists(root)) return found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) found.push_back(fs::relative(e.path(), root).string());
  }
  // Sorted, so a base's .script comes before its .timing.
  std::sort(found.begin(), found.end());
  return found;
}

// A stand-in ssh that shows its arguments and terminal type and ends with
// $FAKE_SSH_STATUS; put first on PATH in the calling (child) process.
void UseFakeSsh(const std::string& dir, int status) {
  escort_test::WriteScript(dir, "ssh", "echo \"FAKE-SSH $*\"\necho \"TERM=$TERM\"\nexit ${FAKE_SSH_STATUS:-0}\n");
  ::setenv("PATH", (dir + ":" + std::getenv("PATH")).c_str(), 1);
  ::setenv("FAKE_SSH_STATUS", std::to_string(status).c_str(), 1);
  ::setenv("TERM", "dumb", 1);
}

// The standard input of a test child: nothing to read.
void NoInput() {
  // The child reads end-of-file rather than the test runner's input.
  const int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, 0);
  ::close(null);
}

TEST(ShellQuote, PlainWordsStayAndOthersSurviveTheShell) {
  const struct {
    std::string in, quoted;
  } cases[] = {
      {"alice", "alice"},
      {"bob@corp.example", "bob@corp.example"},
      {"a_b-c.d:e,f+g=h%/i", "a_b-c.d:e,f+g=h%/i"},
      {"", "''"},
      {"two words", "'two words'"},
      {"o'neil", "'o'\\''neil'"},
      {"$(id)", "'$(id)'"},
      {"x;rm -rf /", "'x;rm -rf /'"},
      {"`id`\n", "'`id`\n'"},
      {"张三", "'张三'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zelno::shellQuote(c.in), c.quoted) << c.in;
    // Each quoted word is also run through /bin/sh; printf must give back the input unchanged.
    const auto o = testutil::Run({"/bin/sh", "-c", "printf '%s' " + zelno::shellQuote(c.in)});
    EXPECT_EQ(o.out, c.in) << c.quoted;
  }
  EXPECT_EQ(zelno::sshCommand("alice", "10.0.0.5"), "stty sane; ssh -l alice 10.0.0.5");
  // The login with quotes and semicolons stays one argument to ssh, with no second command.
  EXPECT_EQ(zelno::sshCommand("a'; reboot; '", "web1.example"), "stty sane; ssh -l 'a'\\''; reboot; '\\''' web1.example");
}

TEST(SessionLog, DirectoryPerDayAndHost) {
  EXPECT_EQ(zelno::sessionDir("/var/log/zelno", At(2026, 9, 7, 14, 30, 5), "web1"),
            "/var/log/zelno/sessions/2026/09/07/web1");
  // A trailing "/" on the log root gives no doubled slash.
  EXPECT_EQ(zelno::sessionDir("/l/", At(2026, 12, 31, 23, 59, 59), "db"), "/l/sessions/2026/12/31/db");
  // Empty, dot names and anything with "/" are rejected.
  for (const std::string bad : {"", ".", "..", "a/b", "../x"}) {
    const ozk::Err err = ozk::Catch([&] { (void)zelno::sessionDir("/l", At(2026, 1, 1, 0, 0, 0), bad); });
    EXPECT_TRUE(err) << bad;
  }
}

TEST(SessionLog, RecordingNamesNeverReplaceEachOther) {
  escort_test::TempDir tmp;
  const std::string dir = tmp.Path();
  const auto start = At(2026, 9, 7, 14, 30, 5);
  // No file yet gives the plain base.
  EXPECT_EQ(zelno::recordingBase(dir, start, "alice", 4711), dir + "/143005_alice.4711");
  std::ofstream(dir + "/143005_alice.4711.script");
  // An existing .script pushes the base to -2.
  EXPECT_EQ(zelno::recordingBase(dir, start, "alice", 4711), dir + "/143005_alice.4711-2");
  std::ofstream(dir + "/143005_alice.4711-2.timing");
  // An existing -2.timing alone pushes it to -3.
  EXPECT_EQ(zelno::recordingBase(dir, start, "alice", 4711), dir + "/143005_alice.4711-3");
  EXPECT_EQ(zelno::recordingBase(dir, At(2026, 9, 7, 9, 5, 0), "bob", 7), dir + "/090500_bob.7");
  // A login with "/" could climb out of the session directory, so it is raised.
  const ozk::Err err = ozk::Catch([&] { (void)zelno::recordingBase(dir, start, "../../x", 1); });
  EXPECT_TRUE(err);
}

TEST(Connect, RecordsTheSessionThroughScript) {
  escort_test::TempDir tmp;
  // A child process, because PATH, TERM, stdin and the configuration are changed.
  const auto o = escort_test::InChild([&] {
    NoInput();
    UseFakeSsh(tmp.Path(), 0);
    zelno::Config().Logging.Path = tmp.Path() + "/log";
    const ozk::Err err = zelno::connect("alice", "10.0.0.5", "web1");
    EXPECT_FALSE(err) << err.Text();
    std::printf("pid=%d\n", ::getpid());
  });
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("FAKE-SSH -l alice 10.0.0.5"), std::string::npos) << o.out;
  // Output ends in "pid=N\n"; for "pid=42\n" the length is 7-5=2, giving "42" without the newline.
  const std::string pid = o.out.substr(o.out.rfind("pid=") + 4, o.out.size() - o.out.rfind("pid=") - 5);

  const auto files = Recordings(tmp.Path() + "/log");
  ASSERT_EQ(files.size(), 2u) << testing::PrintToString(files);
  // The pid in the file name is the child's, since connect uses getpid.
  const std::regex layout(R"(sessions/\d{4}/\d{2}/\d{2}/web1/\d{6}_alice\.)" + pid + R"(\.(script|timing))");
  for (const auto& f : files) EXPECT_TRUE(std::regex_match(f, layout)) << f;
  const std::string recorded = Slurp(tmp.Path() + "/log/" + files[0]);
  EXPECT_NE(recorded.find("FAKE-SSH -l alice 10.0.0.5"), std::string::npos) << recorded;
  // The escort's TERM=xterm-256color replaced the "dumb" UseFakeSsh set.
  EXPECT_NE(recorded.find("TERM=xterm-256color"), std::string::npos) << recorded;
  // The recording also holds the command `script` ran.
  EXPECT_NE(recorded.find("stty sane; ssh -l alice 10.0.0.5"), std::string::npos) << recorded;
  EXPECT_FALSE(Slurp(tmp.Path() + "/log/" + files[1]).empty());
}

TEST(Connect, FailuresArePrintedAndReturned) {
  escort_test::TempDir tmp;
  std::ofstream(tmp.Path() + "/file");
  const struct {
    std::string name, logPath, path;
    int sshStatus;
    std::string printed;
  } cases[] = {
      {"ssh fails", tmp.Path() + "/log", "", 255, "connect: exit status 255\n"},
      {"no script", tmp.Path() + "/log", tmp.Path(), 0,
       "connect: exec: \"script\": executable file not found in $PATH\n"},
      {"log path is a file", tmp.Path() + "/file", "", 0, "connect: mkdir " + tmp.Path() + "/file: not a directory\n"},
  };
  for (const auto& c : cases) {
    const auto o = escort_test::InChild([&] {
      NoInput();
      ozk::SetLogWriter(nullptr);
      UseFakeSsh(tmp.Path(), c.sshStatus);
      if (!c.path.empty()) ::setenv("PATH", c.path.c_str(), 1);
      zelno::Config().Logging.Path = c.logPath;
      EXPECT_TRUE(zelno::connect("alice", "10.0.0.5", "web1"));
    });
    // Status 0: connect returns its error and does not end the process.
    EXPECT_EQ(o.status, 0) << c.name << "\n" << o.out;
    EXPECT_EQ(o.err, c.printed) << c.name;
  }
  // The failed connection keeps what script recorded.
  EXPECT_EQ(Recordings(tmp.Path() + "/log").size(), 2u);
}

// The menu's connect command in a sandbox: a private network with its own
// control API and UMS. The stand-in control API prints what it gets.
class ConnectCommand : public ::testing::Test {
 protected:
  void Sandbox(const std::function<void()>& body) {
    if (!escort_test::EnterPrivateNetwork()) {
      std::puts("no private network namespace");
      return;
    }
    // The sandbox's own UMS, filled with demo users, gives the sign-in a real token.
    escort_test::PrivateUms ums(escort_test::DemoUsers(), tmp_.Path() + "/ums");
    escort_test::FakeControl control([](const ControlRequest& r) {
      std::printf("control: %s\n", r.Line().c_str());
      std::fflush(stdout);
      return ControlAnswer{};
    });
    utils::SetUMS(ums.Url());
    ozk::SetLogWriter(nullptr);
    NoInput();
    auto& s = zelno::Session();
    // Cookie "c" and window "w" show up as cid=c and tid=w in the notices below.
    s = {"c", "w", "alice", SignIn()};
    body();
  }

  static std::string SignIn() {
    net::Values args;
    // Signs in alice on the sandbox UMS; the token is empty when none is returned.
    for (const auto& [k, v] : {std::pair{"realm", "zelno"}, {"login", "alice"}, {"password", "alice123"}}) args.Set(k, v);
    nlohmann::json data;
    ozk::Assert(utils::ZivReq("POST", utils::UMSApi("login"), args, &data));
    return data.value("token", "");
  }

  void SetUp() override { zelno::Config().Hosts = {{"Web1", "127.0.0.2", ""}, {"web1", "127.0.0.1", "the one"}}; }

  escort_test::TempDir tmp_;
};

TEST_F(ConnectCommand, ShowsThePasswordTellsTheWindowAndConnects) {
  const auto o = escort_test::InChild([&] {
    Sandbox([&] {
      zelno::Config().Logging.Path = tmp_.Path() + "/log";
      UseFakeSsh(tmp_.Path(), 0);
      // The extra word does not stop the connection to web1.
      zelno::executor("connect web1 extra");
      std::puts("-- second");
      std::fflush(stdout);
      ::setenv("FAKE_SSH_STATUS", "255", 1);
      zelno::executor("connect web1");
    });
  });
  if (o.out.starts_with("no private network")) GTEST_SKIP() << o.out;
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  // The password line with its colour codes; the password itself varies.
  const std::regex otp("您的一次性登录密码为: \x1b\\[93m[^\x1b\n]+\x1b\\[0m\n");
  EXPECT_TRUE(std::regex_search(o.out, otp)) << o.out;
  // Title to the host, the connection, the title back: both times, also
  // after ssh failed.
  const auto first = o.out.find("control: POST /notify cid=c&msg=web1&tid=w");
  const auto ssh = o.out.find("FAKE-SSH -l alice 127.0.0.1");
  const auto back = o.out.find("control: POST /notify cid=c&msg=&tid=w");
  const auto second = o.out.find("-- second");
  ASSERT_NE(second, std::string::npos) << o.out;
  EXPECT_LT(first, ssh) << o.out;
  EXPECT_LT(ssh, back) << o.out;
  EXPECT_LT(back, second) << o.out;
  EXPECT_NE(o.out.find("control: POST /notify cid=c&msg=&tid=w", second), std::string::npos) << o.out;
  // Only the failed second run prints to stderr.
  EXPECT_EQ(o.err, "connect: exit status 255\n");
}

TEST_F(ConnectCommand, EndsTheEscortWithoutPasswordOrHost) {
  const struct {
    std::string line;
    bool goodToken;
    int status;
    std::string printed;
  } cases[] = {
      {"connect WEB1", true, 2, "服务器'WEB1'不存在\n"},
      {"connect  web1", true, 2, "服务器''不存在\n"},
      {"connect web1", false, 1, "getAccess: HTTP/401 令牌无效或已过期\n"},
  };
  for (const auto& c : cases) {
    const auto o = escort_test::InChild([&] {
      Sandbox([&] {
        if (!c.goodToken) zelno::Session().Token = "no-such-token";
        zelno::executor(c.line);
      });
    });
    if (o.out.starts_with("no private network")) GTEST_SKIP() << o.out;
    EXPECT_EQ(o.status, c.status) << c.line << "\n" << o.out;
    EXPECT_EQ(o.err, c.printed) << c.line;
    // Nothing reached the window.
    EXPECT_EQ(o.out.find("control:"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("您的一次性登录密码为"), std::string::npos) << o.out;
  }
}

}  // namespace
