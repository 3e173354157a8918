#include "ttyd/options.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "ttyd/pty.h"

namespace ttyd {
namespace {

using Args = std::vector<std::string>;

TEST(OptionsTest, TheGreetersCommandLine) {
  const auto p = ParseArgs({"-i", "lo", "-p", "0", "-W", "-a", "-w", "/nonexistent", "-m", "16", "/usr/bin/zelno",
                            "-c", "/etc/zelno.yml", "escort"});
  ASSERT_TRUE(p.options) << p.err;
  const Options& o = *p.options;
  EXPECT_EQ(o.address, "127.0.0.1");
  EXPECT_EQ(o.port, 0);
  EXPECT_TRUE(o.writable);
  EXPECT_TRUE(o.url_args);
  EXPECT_EQ(o.cwd, "/nonexistent");
  EXPECT_EQ(o.max_clients, 16);
  // The command's own -c is its own.
  EXPECT_EQ(o.command, (Args{"/usr/bin/zelno", "-c", "/etc/zelno.yml", "escort"}));
}

TEST(OptionsTest, Defaults) {
  const auto p = ParseArgs({"bash"});
  ASSERT_TRUE(p.options) << p.err;
  EXPECT_EQ(p.options->address, "127.0.0.1");
  EXPECT_EQ(p.options->port, 0);
  EXPECT_FALSE(p.options->writable);
  EXPECT_FALSE(p.options->url_args);
  EXPECT_EQ(p.options->cwd, "");
  EXPECT_EQ(p.options->max_clients, 0);
  EXPECT_EQ(p.options->command, Args{"bash"});
}

// One table drives both outcomes: a case with an empty `command` must fail with non-zero status
// and an `err` containing the given text, and any other case must parse to exactly that command.
TEST(OptionsTest, CommandLines) {
  struct Case {
    Args args;
    Args command;  // empty: a usage error
    std::string err;
  } cases[] = {
      {{"-p", "8080", "--", "-weird", "x"}, {"-weird", "x"}, ""},
      {{"--port=8081", "-Wa", "cat", "-W"}, {"cat", "-W"}, ""},
      {{"-i", "127.0.0.1", "sh"}, {"sh"}, ""},
      {{}, {}, "a command to run is required"},
      {{"-W", "-a"}, {}, "a command to run is required"},
      {{"-a", "-E", "sh"}, {"sh"}, ""},
      {{"-E", "sh"}, {}, "-E needs -a"},
      {{"-x", "sh"}, {}, "unknown option -x"},
      {{"-p", "70000", "sh"}, {}, "port"},
      {{"-p", "http", "sh"}, {}, "port"},
      {{"-m", "-1", "sh"}, {}, "max-clients"},
      {{"-i", "no-such-if0", "sh"}, {}, "no interface named \"no-such-if0\""},
  };
  for (const auto& c : cases) {
    const auto p = ParseArgs(c.args);
    // The arguments printed as a string, attached to every expectation so that a failure names its
    // case.
    const std::string what = ::testing::PrintToString(c.args);
    if (c.command.empty()) {
      EXPECT_FALSE(p.options) << what;
      EXPECT_NE(p.status, 0) << what;
      EXPECT_NE(p.err.find(c.err), std::string::npos) << what << ": " << p.err;
    } else {
      ASSERT_TRUE(p.options) << what << ": " << p.err;
      EXPECT_EQ(p.options->command, c.command) << what;
    }
  }
}

TEST(OptionsTest, HelpAndVersionExitCleanly) {
  for (const std::string flag : {"-h", "--help"}) {
    const auto p = ParseArgs({flag});
    EXPECT_FALSE(p.options);
    EXPECT_EQ(p.status, 0);
    EXPECT_NE(p.out.find("COMMAND"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("--max-clients"), std::string::npos) << p.out;
  }
  const auto v = ParseArgs({"-v"});
  EXPECT_FALSE(v.options);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("ttyd ") + kVersion + "\n");
}

TEST(OptionsTest, InterfaceAddress) {
  // Depends on the host having a loopback interface called "lo" with that address.
  EXPECT_EQ(InterfaceAddress("lo"), "127.0.0.1");
  EXPECT_EQ(InterfaceAddress("10.1.2.3"), "10.1.2.3");
  EXPECT_THROW(InterfaceAddress("no-such-if0"), std::exception);
}

TEST(PtyTest, UsableDirectory) {
  const auto tmp = std::filesystem::temp_directory_path() / ("ttyd-options-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp / "closed");
  // Without permissions a non-root user cannot enter the directory, so it must fall back to "/".
  std::filesystem::permissions(tmp / "closed", std::filesystem::perms::none);
  const bool root = ::geteuid() == 0;  // root enters any directory
  struct Case {
    std::string dir, want;
  } cases[] = {
      {"", ""},
      {tmp.string(), tmp.string()},
      {"/nonexistent", "/"},
      {"/etc/passwd", "/"},
      {(tmp / "closed").string(), root ? (tmp / "closed").string() : "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(UsableDirectory(c.dir), c.want) << c.dir;
  // Permissions are given back before removal, since remove_all has to enter the directory to
  // delete it.
  std::filesystem::permissions(tmp / "closed", std::filesystem::perms::owner_all);
  std::filesystem::remove_all(tmp);
}

TEST(PtyTest, TerminalEnvironmentSetsTermOnce) {
  ::setenv("TERM", "dumb", 1);
  ::setenv("TTYD_OPTIONS_TEST", "kept", 1);
  // TERM is set to "dumb" first so the test can see it replaced rather than duplicated, while
  // unrelated variables pass through unchanged.
  const auto env = TerminalEnvironment();
  int terms = 0;
  bool kept = false;
  for (const auto& e : env) {
    if (e.starts_with("TERM=")) {
      ++terms;
      EXPECT_EQ(e, "TERM=xterm-256color");
    }
    kept = kept || e == "TTYD_OPTIONS_TEST=kept";
  }
  EXPECT_EQ(terms, 1);
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace ttyd
