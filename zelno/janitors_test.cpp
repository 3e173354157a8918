/*
 * Tests the janitors against real files in a scratch directory. cleanDir and cleanUploads run on
 * trees whose modification times are set back by hand, and archiveCutoff is checked on local noons
 * of chosen dates. archiveSessionLogs runs on a session-log tree whose archives are read back with
 * libarchive. Each test first builds its tree, then ages it after the last write, because creating
 * an entry changes its directory's time. It then runs one pass and checks what is left by
 * comparing sorted name lists, and the TempDir removes the whole tree when the test ends.
 */
#include "zelno/janitors.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

namespace zelno {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory for one test, under TMPDIR (or /tmp when TMPDIR is unset or empty), removed
// with all its contents when the object is destroyed.
class TempDir {
 public:
  TempDir() {
    const char* env = std::getenv("TMPDIR");
    std::string tmpl = std::string(env && *env ? env : "/tmp") + "/janitors-test-XXXXXX";
    // mkdtemp replaces the six X's in place, so the template has to be a writable buffer, which
    // tmpl.data() gives; a failure throws and ends the test.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates any missing parent directories first, so a test can name a deep path such as
// 2026/07/15/web1/x.script in one call; an existing file is truncated and rewritten.
void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Sets a path's own modification time (not a link target's) `age` back.
void Age(const fs::path& p, std::chrono::seconds age) {
  // times[0] is the access time and times[1] the modification time; both become now minus `age`,
  // so an age of 7200s dates the entry two hours back.
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  // An ASSERT inside a void helper only returns from Age; the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Sorted so that comparisons do not depend on the order in which the directory lists its entries.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Noon, with tm_isdst -1 letting mktime decide daylight saving, keeps an hour's shift from moving
// the time into another day or month.
std::chrono::system_clock::time_point LocalNoon(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// What a test compares of one archive member: the bytes, the full mode with its file-type bits,
// and the modification time in whole seconds.
struct Entry {
  std::string content;
  mode_t mode = 0;
  time_t mtime = 0;
  bool operator==(const Entry&) const = default;
};

// The entries of a tar.gz file in their order, with contents.
std::vector<std::pair<std::string, Entry>> ReadArchive(const fs::path& p) {
  // Only gzip-compressed tar is enabled. The loop stops at the first header that is not
  // ARCHIVE_OK, the end of the archive included, and reads each member's data in 4096-byte pieces
  // until a read returns 0 or less.
  std::vector<std::pair<std::string, Entry>> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, p.c_str(), 10240), ARCHIVE_OK) << p;
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Entry entry{"", archive_entry_mode(e), archive_entry_mtime(e)};
    char buf[4096];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) entry.content.append(buf, std::size_t(n));
    out.emplace_back(archive_entry_pathname(e), entry);
  }
  archive_read_free(a);
  return out;
}

// The member paths alone, in archive order, so that order is checked along with the names.
std::vector<std::string> Names(const std::vector<std::pair<std::string, Entry>>& entries) {
  std::vector<std::string> names;
  for (const auto& [n, e] : entries) names.push_back(n);
  return names;
}

// A drawer's directory keeps the time it was made; its record and files are
// rewritten by later uploads.
TEST(CleanDir, JudgesEachEntryByItsLastChange) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "store";
  struct Case {
    std::string entry;
    std::chrono::seconds age;  // of the entry itself
    // Files below it ("sub/" a directory), deepest first; none: a file.
    std::vector<std::pair<std::string, std::chrono::seconds>> below;
    bool kept;
  };
  // Each entry lies directly in the store, and `kept` is whether it must survive a 600s limit.
  // old-drawer's newest part is 700s old, so it goes. recent-record is 7200s old itself but holds
  // a 5s record, so it stays. recent-below stays because of a file two levels down. queue, at
  // 100000s, stays only because it is skipped.
  const std::vector<Case> cases = {
      {"old-drawer", 7200s, {{"index.json", 700s}, {"f.bin", 900s}}, false},
      {"young-drawer", 599s, {{"index.json", 599s}, {"f.bin", 599s}}, true},
      {"recent-record", 7200s, {{"index.json", 5s}, {"f.bin", 7200s}}, true},
      {"recent-file", 7200s, {{"index.json", 7200s}, {"f.bin", 5s}}, true},
      {"recent-below", 7200s, {{"sub/f.bin", 5s}, {"sub/", 7200s}, {"index.json", 7200s}}, true},
      {"old-file", 3600s, {}, false},
      {"queue", 100000s, {}, true},
  };
  for (const Case& c : cases) {
    if (c.below.empty()) Write(dir / c.entry, "x");
    for (const auto& [rel, age] : c.below) {
      // A trailing slash marks a directory in `below`; every other name is written as a file.
      if (rel.ends_with('/')) fs::create_directories(dir / c.entry / rel);
      else Write(dir / c.entry / rel, "x");
    }
  }
  // Making an entry changes its directory: the ages are set afterwards.
  for (const Case& c : cases) {
    for (const auto& [rel, age] : c.below) Age(dir / c.entry / rel, age);
    Age(dir / c.entry, c.age);
  }
  Write(tmp.path() / "outside" / "keep", "x");
  // A directory link aged 601s, just past the limit, that points outside the store; its target
  // must outlive the pass.
  fs::create_directory_symlink(tmp.path() / "outside", dir / "old-link");
  Age(dir / "old-link", 601s);

  cleanDir(dir.string(), 600s, {"queue"});
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.entry), c.kept) << c.entry;
  // symlink_status tests the link itself, since the target it pointed to still exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "old-link")));
  EXPECT_TRUE(fs::exists(tmp.path() / "outside" / "keep")) << "a link goes, not what it points to";

  cleanDir((tmp.path() / "missing").string(), 600s);  // logged, nothing else
}

// The queue inside the store is no drawer, however the store is written.
TEST(CleanUploads, QueueInTheStoreStaysWhateverTheSpelling) {
  // The store path gets a trailing separator, two separators or "/.", while the queue path is
  // always written plainly as store/queue.
  for (const std::string spelling : {"", "/", "//", "/."}) {
    const std::string what = "store written as upload" + spelling;
    TempDir tmp;
    const fs::path store = tmp.path() / "upload";
    Write(store / "queue" / "tok" / "f.bin.chunk_1_of_2", "x");
    Write(store / "drawer" / "index.json", "{}");
    // Files are aged before their directories.
    for (const fs::path& p : {store / "queue/tok/f.bin.chunk_1_of_2", store / "queue/tok", store / "drawer/index.json",
                             store / "drawer"})
      Age(p, 7200s);

    cleanUploads((store / "queue").string(), store.string() + spelling, 600s);
    // The drawer and the old token directory are gone, but the queue stays, now empty.
    EXPECT_EQ(Entries(store), std::vector<std::string>{"queue"}) << what;
    EXPECT_EQ(Entries(store / "queue"), std::vector<std::string>{}) << what;

    // An idle queue is as old as the last upload through it.
    Age(store / "queue", 7200s);
    // The queue is now empty and older than the limit, yet a second pass still leaves it.
    cleanUploads((store / "queue").string(), store.string() + spelling, 600s);
    EXPECT_TRUE(fs::is_directory(store / "queue")) << what;
  }
}

TEST(ArchiveCutoff, TwoMonthsBack) {
  struct Case {
    int y, m, d;
    std::string cutoff;
  };
  // The day of the month does not matter. January 2026 gives 2025/11 and February gives 2025/12,
  // crossing the year, while March gives 2026/01.
  for (const Case& c : {Case{2026, 9, 7, "2026/07"}, Case{2026, 1, 10, "2025/11"}, Case{2026, 2, 28, "2025/12"},
                        Case{2026, 3, 1, "2026/01"}, Case{2026, 12, 31, "2026/10"}}) {
    EXPECT_EQ(archiveCutoff(LocalNoon(c.y, c.m, c.d)), c.cutoff) << c.y << "-" << c.m << "-" << c.d;
  }
}

// Each test gets its own temporary root "sessions", created by the first Add.
class SessionLogs : public testing::Test {
 protected:
  fs::path root() const { return tmp_.path() / "sessions"; }
  void Add(const std::string& rel, const std::string& content) { Write(root() / rel, content); }

 private:
  TempDir tmp_;
};

TEST_F(SessionLogs, ArchivesOldMonthsAndRemovesThem) {
  // At 2026-09-07 the cutoff is 2026/07, so 2025/12 and 2026/07 are archived while 2026/08 and
  // 2026/09 stay. 202605.tar.gz is a plain file beside the months and must be left untouched.
  Add("2026/07/15/web1/143005_alice.4711.script", "script output");
  Add("2026/07/15/web1/143005_alice.4711.timing", "0.1 5\n");
  // 200000 bytes, far more than one 4096-byte read of ReadArchive, so the content has to arrive
  // whole across many reads.
  Add("2026/07/02/web2/090000_bob.12.script", std::string(200000, 'z'));
  Add("2026/08/01/web1/100000_carol.7.script", "august");
  Add("2026/09/07/web1/100000_carol.8.script", "september");
  Add("2025/12/31/web1/235959_dave.9.script", "new year's eve");
  Add("202605.tar.gz", "an archive of an earlier month, left alone");
  ::chmod((root() / "2026/07/15/web1/143005_alice.4711.timing").c_str(), 0640);
  Age(root() / "2026/07/15/web1/143005_alice.4711.timing", 86400s);

  archiveSessionLogs(root().string(), LocalNoon(2026, 9, 7));

  // The archived month directories are gone, and each has become root/YYYYMM.tar.gz.
  EXPECT_EQ(Entries(root()), (std::vector<std::string>{"2025", "202512.tar.gz", "2026", "202605.tar.gz",
                                                        "202607.tar.gz"}));
  EXPECT_EQ(Entries(root() / "2026"), (std::vector<std::string>{"08", "09"}));
  EXPECT_EQ(Entries(root() / "2025"), std::vector<std::string>{}) << "the year stays, even empty";

  const auto july = ReadArchive(root() / "202607.tar.gz");
  // Sorted by path, so 2026/07/02/web2 comes before 2026/07/15/web1.
  EXPECT_EQ(Names(july), (std::vector<std::string>{"2026/07/02/web2/090000_bob.12.script",
                                                   "2026/07/15/web1/143005_alice.4711.script",
                                                   "2026/07/15/web1/143005_alice.4711.timing"}));
  ASSERT_EQ(july.size(), 3u);
  EXPECT_EQ(july[0].second.content, std::string(200000, 'z'));
  EXPECT_EQ(july[1].second.content, "script output");
  EXPECT_EQ(july[2].second.content, "0.1 5\n");
  // The 0640 set by chmod and the time set a day back are carried into the member, the latter
  // within 5 seconds.
  EXPECT_EQ(july[2].second.mode, S_IFREG | 0640);
  EXPECT_NEAR(double(july[2].second.mtime), double(std::time(nullptr) - 86400), 5);
  EXPECT_EQ(Names(ReadArchive(root() / "202512.tar.gz")),
            std::vector<std::string>{"2025/12/31/web1/235959_dave.9.script"});
}

// Month 06 holds a symbolic link, so its archiving fails: 06 stays with its files and gets no
// archive, while month 05 is still packed and removed.
TEST_F(SessionLogs, MonthThatCannotBeArchivedStays) {
  Add("2026/06/01/web1/a.script", "a");
  Add("2026/05/01/web1/b.script", "b");
  // Not followed: a link planted in the tree would otherwise pack what it
  // points to.
  fs::create_symlink("/etc/hostname", root() / "2026/06/01/web1/link.script");

  archiveSessionLogs(root().string(), LocalNoon(2026, 9, 7));

  EXPECT_EQ(Entries(root()), (std::vector<std::string>{"2026", "202605.tar.gz"}));
  EXPECT_EQ(Entries(root() / "2026"), std::vector<std::string>{"06"});
  EXPECT_TRUE(fs::exists(root() / "2026/06/01/web1/a.script"));
}

TEST_F(SessionLogs, EarlierArchiveOfTheMonthIsKept) {
  // Both passes fall after the same cutoff, 2026/07. The second pass finds the month again with
  // first.script rewritten and late.script added.
  Add("2026/07/01/web1/first.script", "first");
  archiveSessionLogs(root().string(), LocalNoon(2026, 9, 7));
  // The month shows up again (its removal failed half-way, say).
  Add("2026/07/01/web1/first.script", "first, again");
  Add("2026/07/20/web1/late.script", "late");
  archiveSessionLogs(root().string(), LocalNoon(2026, 9, 8));

  const auto july = ReadArchive(root() / "202607.tar.gz");
  // Each path appears once: first.script with its second content, then late.script.
  ASSERT_EQ(Names(july),
            (std::vector<std::string>{"2026/07/01/web1/first.script", "2026/07/20/web1/late.script"}));
  EXPECT_EQ(july[0].second.content, "first, again");
  // July was removed both times, and the year directory stays, now empty.
  EXPECT_EQ(Entries(root() / "2026"), std::vector<std::string>{});
}

}  // namespace
}  // namespace zelno
