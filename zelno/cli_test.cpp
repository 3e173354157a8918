/*
 * Tests the command line end to end by running the built executable, and tests the parser and
 * helper functions in process. Cases check the exit status, the exact standard error text, and the
 * elapsed time. The time separates parser refusals, which end at once, from failures passed to
 * exit, which pause about two seconds. The sessions test builds a temporary logging tree with a
 * real script recording and a configuration file, then lists, filters and converts that recording.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/process.h"
#include "zelno/cmdline.h"
#include "zelno/conf.h"
#include "zelno/utils.h"

namespace {

using testutil::Outcome;
using namespace std::chrono_literals;

// Puts ZELNO_EXE first as argv[0], so each case lists only the words after the program name.
Outcome Zelno(std::vector<std::string> args, const std::string& cwd = {}) {
  args.insert(args.begin(), ZELNO_EXE);
  return testutil::Run(args, cwd);
}

TEST(CommandLine, VersionNeedsNoConfiguration) {
  const auto o = Zelno({"-c", "/nonexistent/zelno.yaml", "version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "V122.9d6uz6e\n");
  EXPECT_EQ(o.err, "");
}

// Each of these lines is refused by parseCommandLine: escort with only a cookie, no command, an
// unknown command, an unknown flag, and an extra word after version.
TEST(CommandLine, RejectedLinesEndAtOnceWithStatusOne) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"escort", "abc"}, {}, {"fly"}, {"--bogus", "version"}, {"version", "extra"}}) {
    const auto o = Zelno(args);
    EXPECT_EQ(o.status, 1) << args.size();
    EXPECT_TRUE(o.err.starts_with("zelno: error: ")) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_LT(o.elapsed, 1500ms) << "the parser's refusal does not pause";
  }
}

TEST(CommandLine, HelpShowsDescriptionAndCommands) {
  const auto o = Zelno({"-h"});
  EXPECT_EQ(o.status, 0);
  for (const char* text : {"Zelno - A web-based SSH login service with session logging", "greet",
                           "Start greeting service", "Escorting service (called by TTYD)", "Show version info",
                           "configuration file"})
    EXPECT_NE(o.out.find(text), std::string::npos) << text;
}

// A configuration failure goes through exit, which pauses before ending, hence the lower bound of
// 1900ms.
TEST(CommandLine, MissingConfigurationFailsAfterPause) {
  const auto o = Zelno({"-c", "/nonexistent.yaml", "greet"});
  EXPECT_EQ(o.status, 1);
  // Not found where asked, the name is looked for beside the executable.
  const auto beside = (std::filesystem::path(ZELNO_EXE).parent_path() / "nonexistent.yaml").string();
  EXPECT_EQ(o.err, "zelno: error: open " + beside + ": no such file or directory\n");
  EXPECT_GE(o.elapsed, 1900ms);
}

TEST(CommandLine, ConfigFlagIsGlobal) {
  // After the command as well as before it; escort with a missing file fails alike.
  const auto o = Zelno({"escort", "c", "w", "--config", "/nonexistent.yaml"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("nonexistent.yaml: no such file or directory"), std::string::npos) << o.err;
}

TEST(CommandLine, EscortArgumentsAreNeverFlags) {
  // ttyd appends the browser's values after "escort"; a guest cookie may
  // begin with "-". Each line gets past the parser to the escort, which then
  // fails on the configuration named by -c, not on one named by a value.
  const std::vector<std::vector<std::string>> lines = {
      {"-c", "/nonexistent.yaml", "escort", "-LpQKUgEl9RBURNkvFVoYQ", "0d6e1f2a-aaaa-4bbb-8ccc-123456789abc"},
      {"-c", "/nonexistent.yaml", "escort", "-c/elsewhere.yaml", "--config=/elsewhere.yaml"},
      {"--config=/nonexistent.yaml", "escort", "--help", "-h"},
      {"escort", "-x", "--", "--config", "/nonexistent.yaml"},
  };
  // A value read as a flag would name elsewhere.yaml or ask for help; each case passing shows the
  // values arrived as cookie and window.
  for (const auto& args : lines) {
    const auto o = Zelno(args);
    EXPECT_EQ(o.status, 1) << args[3];
    EXPECT_NE(o.err.find("nonexistent.yaml: no such file or directory"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("elsewhere"), std::string::npos) << o.err;
  }
}

// Runs parseCommandLine in this process, so the environment it sets and wipes is visible here. A
// value taken from TTYD_ARG1 keeps its leading "-" as data.
TEST(CommandLine, EscortTakesThePageValuesFromItsEnvironmentAndWipesThem) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<std::string> args;
    std::string cookie, window;  // empty: refused
  } cases[] = {
      {{{"TTYD_ARGC", "2"}, {"TTYD_ARG1", "-LpQKUgEl9RBURNkvFVoYQ"}, {"TTYD_ARG2", "w1"}},
       {"zelno", "escort"}, "-LpQKUgEl9RBURNkvFVoYQ", "w1"},
      // Typed by a person, the values on the line win.
      {{{"TTYD_ARGC", "2"}, {"TTYD_ARG1", "env-cookie"}, {"TTYD_ARG2", "env-window"}},
       {"zelno", "escort", "typed", "w2"}, "typed", "w2"},
      {{{"TTYD_ARGC", "1"}, {"TTYD_ARG1", "lonely"}}, {"zelno", "escort"}, "", ""},
      {{}, {"zelno", "escort"}, "", ""},
  };
  for (const auto& c : cases) {
    for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
    std::vector<char*> argv;
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    const auto parsed = zelno::parseCommandLine(static_cast<int>(argv.size()), argv.data());
    // An empty expected cookie marks a refusal, which parseCommandLine reports as an int status.
    if (c.cookie.empty()) {
      EXPECT_TRUE(std::holds_alternative<int>(parsed)) << c.args.size();
    } else {
      ASSERT_TRUE(std::holds_alternative<zelno::CommandLine>(parsed));
      EXPECT_EQ(std::get<zelno::CommandLine>(parsed).cookie, c.cookie);
      EXPECT_EQ(std::get<zelno::CommandLine>(parsed).window, c.window);
    }
    // The variables are checked only when the values came from the environment; with typed values
    // the environment is not read, so the variables stay set until the unsetenv below.
    if (c.args.size() == 2) {
      for (const auto& [name, value] : c.env) EXPECT_EQ(std::getenv(name), nullptr) << name;
    }
    // Clears any leftovers so the next case starts with a clean environment.
    for (const auto& [name, value] : c.env) ::unsetenv(name);
  }
}

// Checks that exit prints its text trimmed of surrounding whitespace plus one newline, prints
// nothing without a format, and does not reformat a "%" inside an argument. It must pause only for
// a non-zero code.
TEST(Exit, PrintsTrimmedFormatAndPausesOnlyOnFailure) {
  struct Case {
    int code;
    std::function<void()> call;
    std::string err;
    bool pauses;
  } cases[] = {
      {0, [] { zelno::exit(0, "done"); }, "done\n", false},
      {3, [] { zelno::exit(3, " \t x\n "); }, "x\n", true},
      {1, [] { zelno::exit(1); }, "", true},
      {1, [] { zelno::exit(1, "zelno: error: %v", "100% bad"); }, "zelno: error: 100% bad\n", true},
  };
  for (const auto& c : cases) {
    // Each call runs in a forked child, since exit ends the process it runs in.
    const auto o = testutil::Fork(c.call);
    EXPECT_EQ(o.status, c.code);
    EXPECT_EQ(o.err, c.err);
    // A pause shows as at least 1900ms; no pause stays under 1500ms, leaving room for process
    // start-up.
    if (c.pauses) EXPECT_GE(o.elapsed, 1900ms);
    else EXPECT_LT(o.elapsed, 1500ms);
  }
}

// An operator finds a recording and converts it, reading only the tree.
TEST(CommandLine, SessionsListsAndConvertsRecordings) {
  // The pid in the name keeps concurrent test runs from sharing a tree.
  const auto dir = std::filesystem::temp_directory_path() / ("zelno-sessions-" + std::to_string(::getpid()));
  // The listing reads date and host from this directory layout, and time, login and pid from the
  // file name, as the expected row shows.
  const auto host = dir / "log/sessions/2026/03/07/web1";
  std::filesystem::create_directories(host);
  std::ofstream(dir / "zelno.yaml") << "ums: https://ums.invalid\nlogging: {path: log}\n";
  const auto base = (host / "143005_alice.4711").string();
  // The shell computes 42, so the searched text hello-42 exists only as the command's output.
  ASSERT_EQ(testutil::Run({testutil::Which("script"), "-T", base + ".timing", "-qefc", "echo hello-$((6*7))", base + ".script"}).status, 0);
  const std::string config = (dir / "zelno.yaml").string();

  const auto list = Zelno({"-c", config, "sessions", "--grep", "hello-42", "--since", "2026-03-07"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.err, "");
  // SIZE depends on the recorded file, so only the text before it and the path at the end are
  // compared.
  EXPECT_TRUE(list.out.starts_with("DATE        TIME      LOGIN  HOST   PID  DURATION  SIZE  RECORDING\n"
                                   "2026-03-07  14:30:05  alice  web1  4711  0:00:00  ")) << list.out;
  EXPECT_TRUE(list.out.ends_with("  sessions/2026/03/07/web1/143005_alice.4711\n")) << list.out;

  // An --until bound of 14:30 still includes the recording that started at 14:30:05.
  const auto json = Zelno({"-c", config, "sessions", "--json", "--user", "alice", "--until", "2026-03-07 14:30"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"path\": \"sessions/2026/03/07/web1/143005_alice.4711\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"archive\": null"), std::string::npos) << json.out;
  // A filter that matches nothing still prints an empty JSON array.
  EXPECT_EQ(Zelno({"-c", config, "sessions", "--json", "--host", "web2"}).out, "[]\n");

  const auto cast = Zelno({"-c", config, "sessions", "cast", "sessions/2026/03/07/web1/143005_alice.4711"});
  EXPECT_EQ(cast.status, 0) << cast.err;
  EXPECT_TRUE(cast.out.starts_with("{\"version\":2,")) << cast.out;
  EXPECT_NE(cast.out.find(", \"o\", \"hello-42\\r\\n\"]\n"), std::string::npos) << cast.out;

  // A path that climbs out of the sessions tree, a recording that does not exist, and month 13 are
  // each refused with one error and no standard output.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"sessions", "cast", "sessions/2026/03/07/../../../../zelno.yaml"}, "not a recording of "},
      {{"sessions", "cast", "sessions/2026/03/07/web1/143005_alice.4712"}, "no such recording: "},
      {{"sessions", "--since", "2026-13-01"}, "--since: \"2026-13-01\" is not YYYY-MM-DD[ HH:MM[:SS]]"},
  };
  for (const auto& r : refused) {
    auto args = r.args;
    args.insert(args.begin(), {"-c", config});
    const auto o = Zelno(args);
    EXPECT_EQ(o.status, 1) << r.err;
    EXPECT_NE(o.err.find("zelno: error: " + r.err), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
  std::filesystem::remove_all(dir);
}

TEST(Self, IsTheRealExecutable) {
  // self() must be the absolute, symlink-resolved path of the running executable.
  const auto path = zelno::self();
  EXPECT_TRUE(std::filesystem::path(path).is_absolute());
  EXPECT_EQ(std::filesystem::canonical("/proc/self/exe").string(), path);
}

// settleConfigPath keeps a file found from the working directory; otherwise it resolves the name
// beside the executable. A directory does not count as found.
TEST(SettleConfigPath, FallsBackBesideTheExecutable) {
  const auto dir = std::filesystem::temp_directory_path() / ("zelno-conf-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "present.yaml") << "ums: x\n";
  const auto exe_dir = std::filesystem::path(zelno::self()).parent_path();
  const auto cwd = std::filesystem::current_path();
  // The working directory is switched for this test and restored before cleanup.
  std::filesystem::current_path(dir);
  EXPECT_EQ(zelno::settleConfigPath("present.yaml"), (dir / "present.yaml").string());
  EXPECT_EQ(zelno::settleConfigPath("zelno.yaml"), (exe_dir / "zelno.yaml").string());
  EXPECT_EQ(zelno::settleConfigPath("."), exe_dir.string()) << "a directory is not a configuration file";
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

TEST(JoinPath, CleansLikeThePathsItJoins) {
  struct {
    std::string a, b, want;
  } cases[] = {
      {"/etc", "../bin/ttyd", "/bin/ttyd"}, {"/usr/bin", "/nonexistent.yaml", "/usr/bin/nonexistent.yaml"},
      {"/var/log/zelno", "files", "/var/log/zelno/files"}, {"/a/", "b/", "/a/b"}, {"", "", "."},
      {"/", "..", "/"},
  };
  // joinPath cleans lexically after joining: ".." climbs, an absolute second part is still nested
  // under the first, trailing slashes drop, two empty parts give ".", and ".." at the root stays
  // there.
  for (const auto& c : cases) EXPECT_EQ(zelno::joinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

}  // namespace
