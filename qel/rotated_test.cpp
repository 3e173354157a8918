/*
 * Tests for the rotating log handler, each run in a fresh temporary directory. A test emits
 * records through a handler, then checks the directory: it waits for the housekeeping thread
 * through `settled`, reads plain or gzip files, and pulls the record numbers out of their text
 * with `records`. The cases cover pruning to `keep`, several rotations in one second, base names,
 * restarts, ownership under root, files that other processes rotate or append to, logs whose names
 * begin with another log's name, closing with hand-overs still queued, concurrent writers and
 * symbolic links.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <numeric>
#include <set>
#include <regex>
#include <thread>

#include "ozk/ozk.h"
#include "qel/qel.h"
#include "qel/test_util.h"

namespace {

using namespace std::chrono_literals;
using qeltest::TempDir;
namespace fs = std::filesystem;

// The handler removes "basename" from the item's attributes, so each call builds a new item.
void emit(qel::Handler& h, std::string mesg, qel::Attrs attrs = {}) {
  qel::LogItem item(std::chrono::system_clock::now(), std::move(mesg), std::move(attrs));
  h.Emit(item);
}

std::shared_ptr<qel::Handler> handler(const std::string& dir, std::int64_t split, int keep) {
  // A split or keep of 0 or less selects the defaults, 10 MiB and 10. A failure is only an
  // expectation here, so the handler returned may then be null.
  auto [h, err] = qel::RotatedHandler(dir, split, keep);
  EXPECT_FALSE(err) << err.Text();
  return h;
}

// Names in `dir` that begin with `prefix`, in byte order.
std::vector<std::string> names(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename();
    if (n.starts_with(prefix)) out.push_back(n);
  }
  // Byte order matches rotation order as long as the _NNN suffixes keep three digits.
  std::sort(out.begin(), out.end());
  return out;
}

// Waits up to ten seconds for the housekeeping thread to settle the rotated
// files of log `name`: all compressed and `archives` of them.
std::vector<std::string> settled(const fs::path& dir, const std::string& name, std::size_t archives) {
  // The pattern must match the whole name, so "app" does not pick up files of the log "app.x":
  // after "app." it needs digits.
  const std::regex rotated(name + R"(\.[0-9]{8}_[0-9]{6}(_[0-9]+)?(\.gz)?)");
  std::vector<std::string> found;
  // The loop polls every 10 ms. On timeout it returns what it last saw, so callers assert on the
  // count.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    found.clear();
    for (const auto& n : names(dir, name + "."))
      if (std::regex_match(n, rotated)) found.push_back(n);
    const bool allGz = std::all_of(found.begin(), found.end(), [](auto& n) { return n.ends_with(".gz"); });
    // A plain rotated file means a compression is still due, so the count alone does not end the
    // wait.
    if (allGz && found.size() == archives) break;
    std::this_thread::sleep_for(10ms);
  }
  return found;
}

// Record numbers in a log text whose messages are "record N ...".
std::vector<int> records(const std::string& text) {
  std::vector<int> out;
  const std::regex re(R"(: record ([0-9]+))");
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back(std::stoi((*it)[1]));
  return out;
}

// With keep 3, housekeeping leaves 2 archives, because the open file counts toward keep. Rotation
// renames the file inside the Emit that reached 1000 bytes, and no file is created until the next
// record.
TEST(Rotated, TenRotationsKeepTwoNewestArchives) {
  TempDir dir;
  auto h = handler(dir.path(), 1000, 3);
  std::vector<int> lastOf;  // the last record of each rotated file
  for (int n = 1; lastOf.size() < 10 && n < 1000; ++n) {
    emit(*h, ozk::Sprintf("record %d %s", n, std::string(60, 'x')));
    if (!fs::exists(dir / "log")) lastOf.push_back(n);  // rotated: reopened by the next record only
  }
  ASSERT_EQ(lastOf.size(), 10u);
  const auto archives = settled(dir.path(), "log", 2);
  ASSERT_EQ(archives.size(), 2u) << testing::PrintToString(names(dir.path(), "log"));
  // archives[0] is the ninth rotated file, so its last record is lastOf[8]. The newer archive
  // starts right after it.
  const std::string older = qeltest::readGzip(dir / archives[0]);
  const std::string newer = qeltest::readGzip(dir / archives[1]);
  EXPECT_GE(older.size(), 1000u);
  EXPECT_GE(newer.size(), 1000u);
  EXPECT_EQ(records(older).back(), lastOf[8]);
  EXPECT_EQ(records(newer).front(), lastOf[8] + 1);
  EXPECT_EQ(records(newer).back(), lastOf[9]);

  emit(*h, "record 999");
  // After the tenth rotation there is no open file, so record 999 creates a new one.
  EXPECT_EQ(records(qeltest::readFile(dir / "log")), std::vector<int>{999}) << "the next record starts a new file";
}

// The local time stamp of rotated files, `ahead` seconds from now.
std::string stamp(int ahead) {
  // The same format as the stamp the handler puts in rotated names.
  const std::time_t t = std::time(nullptr) + ahead;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

TEST(Rotated, RotationsInOneSecondKeepEveryFileInOrder) {
  TempDir dir;
  // Archives that a rotation in this or the next seconds would otherwise hit.
  std::vector<std::string> old;
  // These names are taken already, so rotation must skip them and move on to _001, _002 and so on.
  for (int s = 0; s < 3; ++s) {
    old.push_back("log." + stamp(s) + ".gz");
    qeltest::writeFile(dir / old.back(), "old");
  }
  constexpr int kRecords = 12;
  {
    // Split 1 makes every record rotate. Keep 100 means none of the 15 archives is pruned.
    auto h = handler(dir.path(), 1, 100);  // every record rotates
    for (int n = 1; n <= kRecords; ++n) emit(*h, ozk::Sprintf("record %d", n));
    const auto archives = settled(dir.path(), "log", kRecords + old.size());
    ASSERT_EQ(archives.size(), kRecords + old.size()) << testing::PrintToString(names(dir.path(), "log"));
  }
  std::vector<int> all;
  for (const auto& n : names(dir.path(), "log.")) {
    if (std::find(old.begin(), old.end(), n) != old.end()) {
      // Neither rotation nor housekeeping touched the older archives: they still hold "old", not
      // gzip data.
      EXPECT_EQ(qeltest::readFile(dir / n), "old") << n;
      continue;
    }
    for (int r : records(qeltest::readGzip(dir / n))) all.push_back(r);
  }
  std::vector<int> want(kRecords);
  std::iota(want.begin(), want.end(), 1);
  // Reading archives in byte order must give 1..12. This holds only if each name sorts after the
  // names taken before it in the same second.
  EXPECT_EQ(all, want) << "names sort oldest first: " << testing::PrintToString(names(dir.path(), "log."));
}

TEST(Rotated, BaseNames) {
  TempDir dir;
  auto h = handler(dir.path(), 0, 0);
  // The value is trimmed to "sub/app", so the directory "sub" is created. Attributes other than
  // "basename" still appear in the record.
  emit(*h, "in sub", {{"basename", " sub/app "}, {"k", "v"}});
  emit(*h, "empty", {{"basename", ""}});
  // Empty text, blank text or a value that is not text all fall back to "log".
  emit(*h, "blank", {{"basename", "  "}});
  emit(*h, "not text", {{"basename", qel::Lines{"a", "b"}}});
  emit(*h, "default");
  const std::string sub = qeltest::readFile(dir / "sub/app");
  EXPECT_THAT(sub, testing::EndsWith(": in sub\n  k: v\n"));
  EXPECT_THAT(sub, testing::Not(testing::HasSubstr("basename")));
  const std::string log = qeltest::readFile(dir / "log");
  EXPECT_THAT(log, testing::MatchesRegex(".*: empty\n.*: blank\n.*: not text\n.*: default\n"));

  std::string err;
  // A ".." in the base name fails before any directory is made. The failure is reported, and the
  // report shows on stderr.
  err = qeltest::captureStderr([&] { emit(*h, "escape", {{"basename", "sub/../../escape"}}); });
  EXPECT_THAT(err, testing::StartsWith("ERROR: qel: base name \"sub/../../escape\" leaves the log directory\n"));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape"));
}

TEST(Rotated, AppendsAfterRestartAndCountsWhatWasThere) {
  TempDir dir;
  // 900 bytes are already there. A handler counts them from the file's size when it opens it.
  qeltest::writeFile(dir / "log", std::string(899, 'o') + "\n");
  {
    auto h = handler(dir.path(), 2000, 0);
    emit(*h, "record 1");
  }
  auto h = handler(dir.path(), 1000, 0);
  // 900 bytes, plus record 1, plus this record of more than 100 bytes reach the split of 1000, so
  // this write rotates.
  emit(*h, "record 2 " + std::string(100, 'x'));
  EXPECT_FALSE(fs::exists(dir / "log")) << "900 bytes from before count towards the split";
  const auto archives = settled(dir.path(), "log", 1);
  ASSERT_EQ(archives.size(), 1u);
  const std::string text = qeltest::readGzip(dir / archives[0]);
  // "- " starts the first record appended after the earlier content.
  EXPECT_TRUE(text.starts_with(std::string(899, 'o') + "\n- "));
  EXPECT_EQ(records(text), (std::vector<int>{1, 2}));
}

TEST(Rotated, RootsLogIsRootsAloneWhoeverMadeTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  fs::create_directories(dir / "sub");
  // The directories belong to a less trusted user, like a log directory that root writes into.
  ASSERT_EQ(::chown(dir.path().c_str(), 4242, 4343), 0);
  ASSERT_EQ(::chown((dir / "sub").c_str(), 4242, 4343), 0);
  // Made earlier by the directory's owner, open to all.
  qeltest::writeFile(dir / "log", "");
  ASSERT_EQ(::chown((dir / "log").c_str(), 4242, 4343), 0);
  ASSERT_EQ(::chmod((dir / "log").c_str(), 0666), 0);
  // A umask of 0 makes new files and directories get exactly the modes the handler asks for.
  const mode_t old = ::umask(0);
  auto h = handler(dir.path(), 1000, 0);
  emit(*h, "record 1");
  emit(*h, "record 2", {{"basename", "sub/app"}, {"trace", "0"}});
  emit(*h, "record 3", {{"basename", "new/app"}});
  ::umask(old);
  for (const char* name : {"log", "sub/app", "new/app"}) {
    struct stat st{};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, 0u) << name;
    EXPECT_EQ(st.st_gid, 0u) << name;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
  }
  struct stat st{};
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// Escorts append to the same files as the greeter and rotate them too.
TEST(Rotated, NoticesWhatOtherProcessesDid) {
  // Another process renames the log and writes a 1000-byte file under its name. After more than
  // the 1 s recheck interval, the next record finds the inode changed, opens the new file, writes
  // to it and rotates it. Housekeeping then compresses the renamed file too, because its name has
  // the rotated form.
  TempDir dir;
  auto h = handler(dir.path(), 1000, 10);
  emit(*h, "record 1");
  fs::rename(dir / "log", dir / "log.20240101_000000");
  qeltest::writeFile(dir / "log", std::string(999, 'o') + "\n");
  std::this_thread::sleep_for(1100ms);
  emit(*h, "record 2");
  EXPECT_FALSE(fs::exists(dir / "log")) << "the new file was written and rotated";
  const auto archives = settled(dir.path(), "log", 2);
  ASSERT_EQ(archives.size(), 2u);
  // The older stamp sorts first among the rotation keys, so it is the first archive.
  EXPECT_EQ(archives[0], "log.20240101_000000.gz");
  EXPECT_EQ(records(qeltest::readGzip(dir / archives[0])), std::vector<int>{1});
  const std::string newer = qeltest::readGzip(dir / archives[1]);
  EXPECT_TRUE(newer.starts_with(std::string(999, 'o')));
  EXPECT_EQ(records(newer), std::vector<int>{2});

  // Record 3 opens a new file. The 2001 bytes appended from outside are counted only once the next
  // check, after 1 s, takes the size from fstat.
  emit(*h, "record 3");
  std::ofstream(dir / "log", std::ios::app) << std::string(2000, 'o') << "\n";
  std::this_thread::sleep_for(1100ms);
  emit(*h, "record 4");
  EXPECT_FALSE(fs::exists(dir / "log")) << "the size counts what others appended";
}

TEST(Rotated, HousekeepingLeavesLogsWithLongerNamesAlone) {
  TempDir dir;
  // This name starts with "app.", but "x" is not a time stamp, so housekeeping for "app" must
  // ignore it.
  qeltest::writeFile(dir / "app.x.20240101_000000", "rotated file of app.x\n");
  auto h = handler(dir.path(), 100, 2);
  emit(*h, "record 0", {{"basename", "app.x"}});
  // Each record passes 100 bytes, so there are four rotations. Keep 2 leaves only the newest
  // archive.
  for (int n = 1; n <= 4; ++n) emit(*h, ozk::Sprintf("record %d %s", n, std::string(100, 'x')), {{"basename", "app"}});
  const auto archives = settled(dir.path(), "app", 1);
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(records(qeltest::readGzip(dir / archives[0])), std::vector<int>{4});
  // Record 0 stays under the split, so "app.x" never rotates and nothing of it gets compressed.
  EXPECT_EQ(records(qeltest::readFile(dir / "app.x")), std::vector<int>{0});
  EXPECT_EQ(qeltest::readFile(dir / "app.x.20240101_000000"), "rotated file of app.x\n");
  EXPECT_FALSE(fs::exists(dir / "app.x.gz"));
}

TEST(Rotated, CloseWithPendingHandOversLosesNothing) {
  TempDir dir;
  constexpr int kRecords = 40;
  {
    // 40 rotations queue hand-overs. Close drops the ones not yet taken, so some rotated files may
    // stay uncompressed.
    auto h = handler(dir.path(), 1, 1000);
    for (int n = 1; n <= kRecords; ++n) emit(*h, ozk::Sprintf("record %d", n));
    EXPECT_FALSE(h->Close());
    // After Close, Write returns Closed, and the handler writes the text to stderr.
    const std::string err = qeltest::captureStderr([&] { emit(*h, "record 99"); });
    EXPECT_THAT(err, testing::EndsWith(": record 99\n")) << "a closed handler still writes somewhere";
  }
  // Every rotated file is there once: compressed whole, or not yet.
  std::vector<int> all;
  std::set<std::string> bases;
  for (const auto& n : names(dir.path(), "log.")) {
    const bool gz = n.ends_with(".gz");
    // Compression removes the plain file only after the archive is whole, and leaving the scope
    // joins the thread mid-pass. So no file may appear both plain and compressed.
    EXPECT_TRUE(bases.insert(gz ? n.substr(0, n.size() - 3) : n).second) << n << " is there twice";
    for (int r : records(gz ? qeltest::readGzip(dir / n) : qeltest::readFile(dir / n))) all.push_back(r);
  }
  std::sort(all.begin(), all.end());
  std::vector<int> want(kRecords);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(all, want);
}

TEST(Rotated, ConcurrentRecordsStayWhole) {
  TempDir dir;
  constexpr int kThreads = 4, kRecords = 300;
  {
    // About 1200 records make roughly two dozen files, far below keep 1000, so nothing is pruned.
    auto h = handler(dir.path(), 4000, 1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int n = 0; n < kRecords; ++n)
          emit(*h, ozk::Sprintf("record %d", t * kRecords + n), {{"pad", std::string(40, 'a' + t)}});
      });
    for (auto& t : threads) t.join();
  }
  std::string text;
  for (const auto& n : names(dir.path(), "log"))
    text += n.ends_with(".gz") ? qeltest::readGzip(dir / n) : qeltest::readFile(dir / n);
  std::vector<int> all = records(text);
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), std::size_t(kThreads * kRecords));
  for (int i = 0; i < kThreads * kRecords; ++i) ASSERT_EQ(all[std::size_t(i)], i);
  // Each record must be one header line followed by its own pad line of one letter, so text from
  // different threads never interleaves.
  EXPECT_THAT(text, testing::MatchesRegex("(- [^\n]*: record [0-9]+\n  pad: (a+|b+|c+|d+)\n)*"));
}

TEST(Rotated, DoesNotFollowSymbolicLinks) {
  TempDir dir, other;
  qeltest::writeFile(other / "target", "untouched");
  fs::create_directory_symlink(other.path(), dir / "linked");
  // Opening uses O_NOFOLLOW, so these links make the open fail instead of writing through them.
  fs::create_symlink(other / "target", dir / "log");
  auto h = handler(dir.path(), 0, 0);
  const std::string err = qeltest::captureStderr([&] {
    emit(*h, "record 1");
    emit(*h, "record 2", {{"basename", "linked/log"}});
  });
  EXPECT_THAT(err, testing::HasSubstr("ERROR: qel: open " + (dir / "log") + ": too many levels of symbolic links\n"));
  EXPECT_THAT(err, testing::HasSubstr("ERROR: qel: open " + (dir / "linked")));
  EXPECT_EQ(qeltest::readFile(other / "target"), "untouched");
  // Nothing was created or written in the link targets' directory.
  EXPECT_EQ(names(other.path(), ""), std::vector<std::string>{"target"});
}

}  // namespace
