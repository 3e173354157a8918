// The command menu: completion and the messages of the commands that do not
// connect (connect itself is in connect_test.cpp).
#include "zelno/menu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "ozk/ozk.h"
#include "zelno/conf.h"
#include "zelno/escort_test_support.h"
#include "zelno/login.h"

namespace {

using escort_test::ControlAnswer;
using escort_test::ControlRequest;

// Keeps only the texts, so each case checks the order of the suggestions as well as which ones
// appear.
std::vector<std::string> Texts(const std::vector<prompt::Suggest>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.Text);
  return out;
}

// The hosts cover a blank name, a name under .invalid that never resolves, and mixed case, which
// completion must ignore.
TEST(Menu, CompletesCommandsAndResolvableHosts) {
  zelno::Config().Hosts = {
      {"web1", "127.0.0.1", "第一台"},     {"Web2", "localhost", "second"}, {"  ", "127.0.0.1", "nameless"},
      {"ghost", "nowhere.invalid", "gone"}, {"db", "127.0.0.3", ""},
  };
  // Must run after Hosts is set. It renames the blank-named host in place, which the next check
  // reads back.
  zelno::initServerList();
  // A nameless host that resolves is offered, and found, under its address.
  EXPECT_EQ(zelno::Config().Hosts[2].name, "127.0.0.1");
  // The host whose name does not resolve keeps its name but is left out of the suggestions.
  EXPECT_EQ(zelno::Config().Hosts[3].name, "ghost");

  using V = std::vector<std::string>;
  // Every host that resolved, in configuration order, with the nameless one listed under its
  // address.
  const V all = {"web1", "Web2", "127.0.0.1", "db"};
  const struct {
    std::string line;
    std::size_t cursor;  // characters; npos: at the end
    V want;
  } cases[] = {
      {"", std::string::npos, {"connect", "exit"}},
      {"con", std::string::npos, {"connect"}},
      {"EX", std::string::npos, {"exit"}},
      {"t", std::string::npos, {"connect", "exit"}},
      {"q", std::string::npos, {}},
      {"connect ", std::string::npos, all},
      {"connect WE", std::string::npos, {"web1", "Web2"}},
      {"connect 127", std::string::npos, {"127.0.0.1"}},
      {"connect ghost", std::string::npos, {}},
      {"connect web1", 9, {"web1", "Web2"}},
      {"connect a b", std::string::npos, {}},
      {"connect  ", std::string::npos, {}},
      {"exit ", std::string::npos, {}},
      {"Connect ", std::string::npos, {}},
  };
  for (const auto& c : cases) {
    // npos in a case means the cursor is at the end of the line. Cursor 9 in "connect web1" leaves
    // "connect w" before it.
    const prompt::Document d(c.line, c.cursor == std::string::npos ? c.line.size() : c.cursor);
    EXPECT_EQ(Texts(zelno::completer(d)), c.want) << '"' << c.line << '"';
  }
  // Descriptions travel with their texts, the Chinese ones included.
  const auto commands = zelno::completer(prompt::Document("", 0));
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].Description, "连接服务器");
  EXPECT_EQ(commands[1].Description, "退出");
  // Cursor 8 sits just after the blank, so all four hosts return. Index 2 is the host that had no
  // name.
  const auto hosts = zelno::completer(prompt::Document("connect ", 8));
  ASSERT_EQ(hosts.size(), 4u);
  EXPECT_EQ(hosts[0].Description, "第一台");
  EXPECT_EQ(hosts[2].Description, "nameless");
}

// Each line runs in a child process, because executor can end the process. The "returned" printed
// afterwards shows that it came back.
TEST(Menu, MessagesInBrightRed) {
  const struct {
    std::string line, printed;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"Exit", "\x1b[91m未知命令: Exit\x1b[0m\n"},
      {"ls -l", "\x1b[91m未知命令: ls\x1b[0m\n"},
      {"connect", "\x1b[91m未指定服务器（用法：connect <server>）\x1b[0m\n"},
      {"  connect \t", "\x1b[91m未指定服务器（用法：connect <server>）\x1b[0m\n"},
  };
  for (const auto& c : cases) {
    const auto o = escort_test::InChild([&] {
      zelno::executor(c.line);
      std::fputs("returned\n", stdout);
    });
    // A message line is not a failure: the child still exits with status 0 and writes nothing to
    // stderr.
    EXPECT_EQ(o.status, 0) << '"' << c.line << '"';
    EXPECT_EQ(o.out, c.printed + "returned\n") << '"' << c.line << '"';
    EXPECT_EQ(o.err, "");
  }
}

// exit deletes this terminal's jar items and ends with status 0, also when
// the greeter does not answer.
TEST(Menu, ExitDeletesTheJarItemsAndEnds) {
  // Runs once with a fake greeter answering control requests and once with none. In the second run
  // the delete must fail without stopping exit.
  for (const bool greeter : {true, false}) {
    const auto o = escort_test::InChild([&] {
      // Without a private network namespace, the child prints a marker, and the parent skips the
      // test when it sees it.
      if (!escort_test::EnterPrivateNetwork()) {
        std::puts("no private network namespace");
        return;
      }
      ozk::SetLogWriter(nullptr);
      // The pid is printed first, so the parent can read it back and expect it in the delete
      // request.
      std::printf("pid=%d\n", ::getpid());
      std::fflush(stdout);
      std::optional<escort_test::FakeControl> control;
      if (greeter) {
        control.emplace([](const ControlRequest& r) {
          std::printf("control: %s\n", r.Line().c_str());
          std::fflush(stdout);
          return ControlAnswer{};
        });
      }
      // The cookie that the DELETE request must carry.
      zelno::Session().Cookie = "ck";
      zelno::executor("  exit  ");
      std::puts("returned");
    });
    if (o.out.starts_with("no private network")) GTEST_SKIP() << o.out;
    EXPECT_EQ(o.status, 0) << o.out;
    // exit must not return, so "returned" never appears.
    EXPECT_EQ(o.out.find("returned"), std::string::npos) << o.out;
    // The pid sits between "pid=" (4 characters) and the first newline.
    const std::string pid = o.out.substr(4, o.out.find('\n') - 4);
    if (greeter) {
      // With a greeter, exactly one DELETE on /auth carries both the cookie and the pid, and
      // nothing reaches stderr.
      EXPECT_EQ(o.out, "pid=" + pid + "\ncontrol: DELETE /auth?cookie=ck&pid=" + pid + "\n");
      EXPECT_EQ(o.err, "");
    } else {
      // Without a greeter, the failure is reported on stderr, yet the status checked above is
      // still 0.
      EXPECT_TRUE(o.err.starts_with("delCookie: DELETE http://unix/auth: ")) << o.err;
    }
  }
}

}  // namespace
