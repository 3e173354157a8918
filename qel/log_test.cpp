/*
 * Tests the logging path end to end with a Capture handler that LogTest installs after each
 * InitLogging, so records are kept as LogItems instead of written. They cover argument parsing,
 * placeholders, trace levels and the configured default, Writer's line splitting and debug gating,
 * assertion reports, concurrent logging while the handler changes, the standard error stream, and
 * InitLogging with real directories. The permission tests fork children that run as nobody and
 * need root; they check that a refused log directory or file moves logging to $TMPDIR.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "ozk/ozk.h"
#include "qel/qel.h"
#include "qel/test_util.h"

namespace {

using qel::Lines;
using qel::Value;
using qeltest::TempDir;

// Handlers are called from many threads, so each record is copied into the list under a mutex;
// take hands the list over and leaves it empty.
class Capture final : public qel::Handler {
 public:
  void Emit(qel::LogItem& item) override {
    std::lock_guard lock(mu);
    items.push_back(item);
  }
  std::vector<qel::LogItem> take() {
    std::lock_guard lock(mu);
    return std::exchange(items, {});
  }

 private:
  std::mutex mu;
  std::vector<qel::LogItem> items;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { init({}); }
  // Resets the handler and the assertion library's writer, since a test may point the latter at a
  // Writer that dies with that test.
  void TearDown() override {
    qel::SetHandler(nullptr);
    ozk::SetLogWriter(ozk::Stderr());
  }
  // Initialises the library with `cfg` and catches its records.
  void init(qel::LogConfig cfg) {
    // InitLogging installs its own handler, replaced at once by capture.
    ASSERT_FALSE(qel::InitLogging(&cfg));
    qel::SetHandler(capture);
  }
  // The one record made since the last call.
  qel::LogItem one() {
    auto items = capture->take();
    // Expects exactly one record; with none, a default record is returned so callers never read an
    // empty list.
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? qel::LogItem() : items.back();
  }
  std::vector<std::string> messages() {
    std::vector<std::string> m;
    for (const auto& i : capture->take()) m.push_back(i.Mesg);
    return m;
  }

  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
};

// In order: a name without a value is dropped; a non-text name ends the list as !BADKEY; the same
// after one good pair; a repeated name keeps its last value and null reads <nil>; std::string and
// string_view names work and an empty Err reads <nil>.
TEST_F(LogTest, ParseRules) {
  const struct {
    std::function<void()> log;
    qel::Attrs want;
  } cases[] = {
      {[] { qel::Log("m", "a"); }, {}},
      {[] { qel::Log("m", 7, "v", "k", "w"); }, {{"!BADKEY", "7"}}},
      {[] { qel::Log("m", "k", 1, 2.5, "x", "j", 3); }, {{"k", "1"}, {"!BADKEY", "2.5"}}},
      {[] { qel::Log("m", "k", 1, "k", "two", "n", nullptr); }, {{"k", "two"}, {"n", "<nil>"}}},
      {[] { qel::Log("m", std::string("s"), std::string_view("v"), "e", ozk::Err()); }, {{"s", "v"}, {"e", "<nil>"}}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    cases[i].log();
    EXPECT_EQ(one().Attr, cases[i].want) << "case " << i;
  }
}

TEST_F(LogTest, Placeholders) {
  // Static so the capture-less lambda below can use its address as a reference value.
  static int counter = 3;
  const struct {
    std::function<void()> log;
    std::string mesg;
    std::vector<std::string> left;  // attribute names that stay
  } cases[] = {
      {[] { qel::Log("user {{who}} left", "who", "bob"); }, "user bob left", {}},
      {[] { qel::Log("user {{who}} left"); }, "user {{who}} left", {}},
      {[] { qel::Log("{{n}} items, {{ok}}", "n", 5, "ok", true); }, "5 items, true", {}},
      {[] { qel::Log("got {{l}}", "l", "a\nb"); }, "got a\nb", {}},
      {[] { qel::Log("key {{b}}", "b", qel::Bytes{0xde, 0xad, 0x01}); }, "key dead01", {}},
      {[] { qel::Log("{{r}} and {{z}}", "r", &counter, "z", qel::None{}); }, "{{r}} and {{z}}", {}},
      {[] { qel::Log("{{a}}={{a}} {{b}}", "a", "x", "c", 1); }, "x=x {{b}}", {"c"}},
      {[] { qel::Log("{{ a }} {{a-b}} {{}} {a}", "a", 1); }, "{{ a }} {{a-b}} {{}} {a}", {"a"}},
      {[] { qel::Log("{{{x}}}", "x", 1); }, "{1}", {}},
  };
  // Numbers and booleans are text by then; a Ref or None is removed without replacing; a repeated
  // placeholder is filled everywhere while an unmatched one stays; malformed braces are no
  // placeholders.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    cases[i].log();
    const auto item = one();
    EXPECT_EQ(item.Mesg, cases[i].mesg) << "case " << i;
    std::vector<std::string> left;
    for (const auto& [name, _] : item.Attr) left.push_back(name);
    EXPECT_EQ(left, cases[i].left) << "case " << i;
  }
}

// "(file:line) function" naming this test's body.
const std::regex kOwnFrame(R"(^\(.*log_test\.cpp:[0-9]+\) .*TestBody.*)");

// std::get expects Lines, the form emit stores.
Lines callstack(const qel::LogItem& item) {
  const auto it = item.Attr.find("callstack");
  return it == item.Attr.end() ? Lines{} : std::get<Lines>(it->second);
}

TEST_F(LogTest, TraceAttributeChoosesLevel) {
  // Level 1 gives one frame, this test body, and the trace attribute itself is gone.
  qel::Log("m", "trace", "1");
  auto item = one();
  EXPECT_FALSE(item.Attr.contains("trace"));
  ASSERT_EQ(callstack(item).size(), 1u);
  EXPECT_TRUE(std::regex_match(callstack(item)[0], kOwnFrame)) << callstack(item)[0];

  // Level 2 gives more frames, the first still this test body, none from this library or ozk.
  qel::Log("m", "trace", "2");
  const Lines all = callstack(one());
  ASSERT_GT(all.size(), 1u);
  EXPECT_TRUE(std::regex_match(all[0], kOwnFrame)) << all[0];
  for (const auto& f : all) {
    EXPECT_EQ(f.find("qel::"), std::string::npos) << f;
    EXPECT_EQ(f.find("ozk::"), std::string::npos) << f;
  }

  qel::Log("m", "trace", "x");
  EXPECT_TRUE(one().Attr.empty()) << "a text trace is removed even when it is no level";

  // A trace that is not text stays as it was and chooses nothing.
  qel::Log("m", "trace", Lines{"1", "2"});
  item = one();
  EXPECT_EQ(item.Attr, (qel::Attrs{{"trace", Lines{"1", "2"}}}));
}

TEST_F(LogTest, DefaultLevelFromConfig) {
  // Trace 7 counts as 2, a record's "0" turns the stack off, and a second init sets the default to
  // 1.
  init({.Trace = 7});
  qel::Log("m");
  EXPECT_GT(callstack(one()).size(), 1u) << "7 counts as 2";
  qel::Log("m", "trace", "0");
  EXPECT_TRUE(one().Attr.empty());
  init({.Trace = 1});
  qel::Log("m");
  EXPECT_EQ(callstack(one()).size(), 1u);
}

TEST_F(LogTest, WriterMakesOneRecordPerLine) {
  auto w = qel::NewWriter();
  // The part after the last LF waits; Flush emits it and a second Flush emits nothing.
  w.Write("a\nb");
  EXPECT_EQ(messages(), std::vector<std::string>{"a"});
  w.Flush();
  EXPECT_EQ(messages(), std::vector<std::string>{"b"});
  w.Flush();
  EXPECT_TRUE(messages().empty());
  // A bare LF makes an empty record whose text still ends in a colon, a space and LF.
  w.Write("\n");
  const auto empty = one();
  EXPECT_EQ(empty.Mesg, "");
  EXPECT_TRUE(empty.Attr.empty());
  EXPECT_THAT(empty.Text(), testing::EndsWith(": \n"));
  // The pending x joins the next Write; CR is kept and the final LF makes an empty record.
  w.Write("x");
  w.Write("y\nz\r\n\n");
  EXPECT_EQ(messages(), (std::vector<std::string>{"xy", "z\r", ""}));
}

TEST_F(LogTest, DebugWriterNeedsDebugFlag) {
  auto w = qel::NewWriter({qel::WithDebug(true)});
  auto plain = qel::NewWriter();
  // With the debug flag off the debug writer's lines are dropped, the flushed pending one too,
  // while the plain writer logs.
  w.Write("hidden\n");
  w.Write("pending");
  w.Flush();
  plain.Write("shown\n");
  EXPECT_EQ(messages(), std::vector<std::string>{"shown"});
  // init sets the flag, so the same writer now logs.
  init({.Debug = true});
  w.Write("now shown\n");
  EXPECT_EQ(messages(), std::vector<std::string>{"now shown"});
}

TEST_F(LogTest, WriterSettings) {
  // WithAttr turns 5 into text; each line gets who from a fresh copy of the settings and consumes
  // it; WithTrace(1) leaves one frame and no trace attribute.
  auto w = qel::NewWriter({qel::WithTrace(1), qel::WithAttr("k", 5), qel::WithAttr("who", "bob")});
  w.Write("hi {{who}}\nagain {{who}}\n");
  const auto items = capture->take();
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) {
    EXPECT_EQ(item.Attr.at("k"), Value("5"));
    EXPECT_FALSE(item.Attr.contains("who"));
    EXPECT_FALSE(item.Attr.contains("trace"));
    EXPECT_EQ(callstack(item).size(), 1u);
  }
  EXPECT_EQ(items[1].Mesg, "again bob") << "each line gets a fresh copy of the attributes";

  // Attributes are applied after the trace option, so this "0" wins over level 2.
  auto quiet = qel::NewWriter({qel::WithTrace(2), qel::WithAttr("trace", "0")});
  quiet.Write("m\n");
  EXPECT_TRUE(one().Attr.empty()) << "a trace attribute of the settings replaces the level";
}

TEST_F(LogTest, AssertionReportsBecomeRecords) {
  auto w = qel::NewWriter();
  // The assertion library's output goes to this writer until TearDown restores it.
  ozk::SetLogWriter(&w);
  ozk::CatchLog([] { ozk::Raise("boom 100%"); });
  const auto m = messages();
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[0], "boom 100%");
  // After the message each further line is a call-stack frame starting with a dash and a
  // parenthesis; the percent sign passes through unchanged.
  for (std::size_t i = 1; i < m.size(); ++i) EXPECT_THAT(m[i], testing::StartsWith("- (")) << i;
}

TEST_F(LogTest, ConcurrentWritersAndHandlerReplacement) {
  auto w = qel::NewWriter();
  auto other = std::make_shared<Capture>();
  constexpr int kThreads = 4, kLines = 500;
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Alternates the handler as fast as it can while the writers run.
    for (int i = 0; !stop; ++i) qel::SetHandler(i % 2 ? std::shared_ptr<qel::Handler>(capture) : other);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Odd lines go through the Writer, even ones through Log; t and i make every message
        // unique.
        if (i % 2) w.Write(ozk::Sprintf("t%d line %d\n", t, i));
        else qel::Log("t{{t}} log {{i}}", "t", t, "i", i);
      }
    });
  for (auto& t : writers) t.join();
  stop = true;
  swapper.join();
  auto items = capture->take();
  for (auto& i : other->take()) items.push_back(i);
  // Every record reached one of the two handlers: none lost, doubled or torn.
  ASSERT_EQ(items.size(), std::size_t(kThreads * kLines));
  std::set<std::string> seen;
  for (const auto& i : items) seen.insert(i.Mesg);
  EXPECT_EQ(seen.size(), items.size()) << "every line whole and once";
}

TEST_F(LogTest, StandardErrorBeforeAndAfterInit) {
  qel::SetHandler(nullptr);
  // Without a handler every attribute is written, basename included; the regex accepts any zone.
  const std::string before = qeltest::captureStderr([] { qel::Log("early", "basename", "x"); });
  EXPECT_THAT(before, testing::MatchesRegex("- [0-9]{8}_[0-9]{6}\\.[0-9]{3}(Z|[-+][0-9]{4}): early\n  basename: x\n"));
  qel::SetHandler(qel::StderrHandler());
  // StderrHandler removes basename and keeps the others.
  const std::string after = qeltest::captureStderr([] { qel::Log("late", "basename", "x", "k", "v"); });
  EXPECT_THAT(after, testing::EndsWith(": late\n  k: v\n"));
}

TEST_F(LogTest, InitLoggingWithDirectory) {
  TempDir tmp;
  // The nested directories are created; Split and Keep of 0 take the defaults.
  qel::LogConfig cfg{.Path = tmp / "logs/deep", .Split = 0, .Keep = 0};
  ASSERT_FALSE(qel::InitLogging(&cfg));
  EXPECT_NE(qel::CurrentHandler(), qel::StderrHandler());
  qel::Log("to the file");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp / "logs/deep")) names.push_back(e.path().filename());
  // Only the log file remains, so the probe was removed.
  EXPECT_EQ(names, std::vector<std::string>{"log"}) << "the probe file is gone";
  EXPECT_THAT(qeltest::readFile(tmp / "logs/deep/log"), testing::EndsWith(": to the file\n"));

  // A regular file where the directory should be is no permission failure, so the error is
  // returned in both modes.
  qeltest::writeFile(tmp / "file", "x");
  for (bool debug : {false, true}) {
    cfg = {.Path = tmp / "file", .Debug = debug};
    EXPECT_TRUE(qel::InitLogging(&cfg)) << "not a permission failure: returned also without debug";
  }
}

TEST_F(LogTest, InitLoggingWithoutConfigIsDebug) {
  // No config means debug on and the standard error stream.
  ASSERT_FALSE(qel::InitLogging(nullptr));
  EXPECT_EQ(qel::CurrentHandler(), qel::StderrHandler());
  qel::SetHandler(capture);
  qel::NewWriter({qel::WithDebug(true)}).Write("debug\n");
  EXPECT_EQ(messages(), std::vector<std::string>{"debug"});
}

// Runs `body` in a child process as the user nobody; its exit code, or -1.
int asNobody(const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The group is changed first, since after setuid the process may no longer change it; a failed
    // switch exits 3, and _exit skips the exit handlers copied from the parent.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  // A fork failure, a wait failure or a child ended by a signal all give -1.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A directory that nobody may enter but not write to, inside one that
// nobody may write to.
class PermissionTest : public LogTest {
 protected:
  void SetUp() override {
    // Only root can switch users in the child.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    LogTest::SetUp();
    // Mode 0755 lets nobody enter but not create files.
    std::filesystem::permissions(tmp.path(), std::filesystem::perms(0755));
    std::filesystem::create_directory(tmp / "ro");
    std::filesystem::permissions(tmp / "ro", std::filesystem::perms(0755));
  }
  void mine(const std::string& dir) {
    std::filesystem::create_directories(dir);
    // Handed to nobody so the child can write there.
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  }
  TempDir tmp;
};

// A process that may not write the log directory (an escort beside its
// root greeter) logs into $TMPDIR/log, debug or not.
TEST_F(PermissionTest, InitLoggingFallsBackToTheTemporaryDirectory) {
  const std::string ro = tmp / "ro";
  mine(tmp / "alt");
  // A directory that cannot be written, a subdirectory that cannot be created in it, and the debug
  // case all fall back; each run appends to alt/log, so only its tail is checked.
  for (const auto& [path, debug] : {std::pair{ro, false}, {ro + "/sub", false}, {ro, true}}) {
    EXPECT_EQ(asNobody([&] {
                setenv("TMPDIR", (tmp / "alt").c_str(), 1);
                qel::LogConfig cfg{.Path = path, .Debug = debug};
                if (qel::InitLogging(&cfg) || qel::CurrentHandler() == qel::StderrHandler()) return false;
                qel::Log("fell back");
                return true;
              }),
              0)
        << path;
    EXPECT_THAT(qeltest::readFile(tmp / "alt/log"), testing::EndsWith(": fell back\n")) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "ro/log"));
  // Without a writable temporary directory the failure is returned.
  EXPECT_EQ(asNobody([&] {
              setenv("TMPDIR", ro.c_str(), 1);
              qel::LogConfig cfg{.Path = ro};
              const ozk::Err err = qel::InitLogging(&cfg);
              return err && std::string(err.Text()).find("permission denied") != std::string::npos;
            }),
            0);
}

TEST_F(PermissionTest, PermissionFailureMovesLogToTemporaryDirectory) {
  mine(tmp / "logs");
  mine(tmp / "alt");
  // root owns logs/ro, so a log with basename ro/app cannot be opened there.
  std::filesystem::create_directory(tmp / "logs/ro");  // root's, inside nobody's log directory
  const std::string err = tmp / "stderr";
  qeltest::writeFile(err, "");
  ASSERT_EQ(chown(err.c_str(), 65534, 65534), 0);
  const int code = asNobody([&] {
    // The child's standard error goes to a file it owns, so the test can read what onErr wrote.
    const int fd = open(err.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) return false;
    setenv("TMPDIR", (tmp / "alt").c_str(), 1);
    qel::LogConfig cfg{.Path = tmp / "logs"};
    if (qel::InitLogging(&cfg)) return false;
    qel::Log("first");
    // The expected texts show this record is lost and the records after it go to alt.
    qel::Log("lost", "basename", "ro/app");
    qel::Log("moved");
    return true;
  });
  ASSERT_EQ(code, 0);
  EXPECT_THAT(qeltest::readFile(tmp / "logs/log"), testing::EndsWith(": first\n"));
  EXPECT_THAT(qeltest::readFile(tmp / "alt/log"), testing::EndsWith(": moved\n"));
  // Exactly the error line: after a permission error no call stack follows.
  EXPECT_EQ(qeltest::readFile(err), "ERROR: qel: open " + (tmp / "logs/ro/app") + ": permission denied\n");
}

}  // namespace
