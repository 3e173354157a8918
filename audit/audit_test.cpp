/*
 * Exercises the audit trail end to end, each test in its own temporary directory: events go in
 * through Trail, come back out through ForEachLine, and are checked with Verify. The tests cover
 * the prev chain across restarts and rotations, where Verify points after single edits, rehashing
 * of recordings named by connection.ended events, and a line left torn by a crash. The file
 * helpers read and rewrite whole files or lists of lines, so a test can tamper with the trail
 * between writing it and verifying it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "audit/lines.h"
#include "audit/trail.h"
#include "audit/verify.h"
#include "tests/support/process.h"

namespace audit {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Reads in binary so that hashes taken of the result match the bytes on disk.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Ignores the complete flag, so a torn last line is returned like any other.
std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> all;
  ForEachLine(path, [&](std::string_view line, bool) { all.emplace_back(line); });
  return all;
}

// Ends every line with a newline, so the rewritten file never ends mid-line.
void writeLines(const std::string& path, const std::vector<std::string>& all) {
  std::string text;
  for (const auto& l : all) text += l + "\n";
  writeFile(path, text);
}

class AuditTrail : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a mutable string
    // and dir_ is taken from it afterwards.
    std::string tmpl = (fs::temp_directory_path() / "audit_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file() const { return dir_ + "/" + kFile; }
  // dir_ also serves as the logging path, so recordings are looked up below the same directory.
  Verdict verify() const { return Verify(TrailFiles(dir_), dir_); }

  // A recording as an escort leaves it, and its connection.ended event.
  Fields recording(const std::string& rel) {
    const std::string base = dir_ + "/" + rel;
    fs::create_directories(fs::path(base).parent_path());
    // Runs the script tool with a timing file, so each recording has real .script and .timing
    // files to hash.
    const auto o = testutil::Run({testutil::Which("script"), "-T", base + ".timing", "-qefc", "echo recorded", base + ".script"});
    EXPECT_EQ(o.status, 0) << o.err;
    // These hashes are taken from the files as written, and Verify later recomputes them from the
    // same files.
    return {{"login", "alice"},
            {"host", "web1"},
            {"recording", rel},
            {"script_sha256", Sha256Hex(readFile(base + ".script"))},
            {"timing_sha256", Sha256Hex(readFile(base + ".timing"))}};
  }

  std::string dir_;
};

TEST_F(AuditTrail, EachLineChainsToTheOneBeforeAcrossRestartsAndRotations) {
  // True once there are at least three files and all but the last, the open file, end in .gz.
  // TrailFiles lists the archives first.
  const auto compressed = [&] {
    const auto files = TrailFiles(dir_);
    return files.size() >= 3 && std::all_of(files.begin(), files.end() - 1, [](const auto& f) { return f.ends_with(".gz"); });
  };
  {
    // The 400-byte split is smaller than a few lines, so the six records force rotations.
    Trail t(dir_, 400, 100);
    for (int i = 0; i < 6; ++i) t.Record("signin.succeeded", {{"login", "alice"}, {"guest", "1a2b3c4d"}, {"n", i}});
    // Rotated files are compressed by a thread of their own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls because compression runs on its own thread, and gives up after 30 seconds so that the
    // assertion reports it.
    while (!compressed() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(compressed()) << "two rotations at 400 bytes, compressed";
  }
  // The first Trail was destroyed at the end of the block; this one must take prev from the last
  // line written before.
  Trail again(dir_, 400, 100);  // a restart goes on from the last line, in the newest archive
  again.Record("guest.issued", {{"guest", "9f9f9f9f"}, {"client", "10.0.0.7"}});
  const std::vector<std::string> files = TrailFiles(dir_);

  std::vector<std::string> all;
  for (const auto& f : files) {
    for (auto& l : lines(f)) all.push_back(std::move(l));
  }
  // Six records before the restart and one after it.
  ASSERT_EQ(all.size(), 7u);
  // The keys must come in order (time, event, the given fields, then prev), and the first prev
  // must be 64 zeros.
  EXPECT_TRUE(std::regex_match(all[0], std::regex(R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","event":"signin\.succeeded",)"
                                                  R"("login":"alice","guest":"1a2b3c4d","n":0,"prev":"0{64}"\})")))
      << all[0];
  // Each prev is the hash of the previous line's text without its newline, whichever file that
  // line is in.
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(nlohmann::json::parse(all[i])["prev"], Sha256Hex(all[i - 1])) << i;
  }
  const Verdict v = verify();
  EXPECT_TRUE(v.Intact()) << v.chain->where << ": " << v.chain->what;
  EXPECT_TRUE(v.fromGenesis);
  EXPECT_EQ(v.lines, 7u);
}

TEST_F(AuditTrail, VerifyNamesTheLineThatWasChangedRemovedOrInserted) {
  {
    // A 1 MiB split keeps all five lines in the open file, so every expected ":N" refers to that
    // file.
    Trail t(dir_, 1 << 20, 10);
    for (int i = 1; i <= 5; ++i) t.Record("signin.failed", {{"login", "mallory"}, {"reason", "wrong password"}, {"n", i}});
  }
  const auto original = lines(file());
  const auto forged = [&](std::string prev) {
    return R"({"time":"2026-12-15T10:00:00.000Z","event":"signin.succeeded","login":"mallory","prev":")" + prev + "\"}";
  };
  const struct {
    const char* what;
    std::function<void(std::vector<std::string>&)> edit;
    std::string where;
  } cases[] = {
      {"a field changed", [](auto& l) { l[2].replace(l[2].find("wrong password"), 5, "right"); }, ":4"},
      {"a line removed", [](auto& l) { l.erase(l.begin() + 2); }, ":3"},
      {"a line inserted with the right prev",
       [&](auto& l) { l.insert(l.begin() + 2, forged(Sha256Hex(l[1]))); }, ":4"},
      {"two lines swapped", [](auto& l) { std::swap(l[1], l[2]); }, ":2"},
      {"a line that is no event", [](auto& l) { l[3] = "{}"; }, ":4"},
  };
  // Each case starts from the untouched lines, so one edit never carries into the next.
  for (const auto& c : cases) {
    auto edited = original;
    c.edit(edited);
    writeLines(file(), edited);
    const Verdict v = verify();
    ASSERT_TRUE(v.chain) << c.what;
    EXPECT_EQ(v.chain->where, file() + c.where) << c.what << ": " << v.chain->what;
  }
  // With the original lines restored the trail is intact again, so the findings came only from the
  // edits.
  writeLines(file(), original);
  EXPECT_TRUE(verify().Intact());
}

TEST_F(AuditTrail, VerifyHashesTheRecordingsOfEndedConnections) {
  {
    Trail t(dir_, 1 << 20, 10);
    t.Record("connection.ended", recording("sessions/2026/09/07/web1/143005_alice.4711"));
    t.Record("connection.ended", recording("sessions/2026/09/07/web1/150000_alice.4712"));
  }
  Verdict v = verify();
  EXPECT_TRUE(v.Intact());
  EXPECT_EQ(v.recordings, 2u);

  const std::string script = dir_ + "/sessions/2026/09/07/web1/143005_alice.4711.script";
  std::string data = readFile(script);
  // The replacement has the same length, so only the contents of the script differ.
  data.replace(data.find("recorded"), 8, "REDACTED");
  writeFile(script, data);
  fs::remove(dir_ + "/sessions/2026/09/07/web1/150000_alice.4712.timing");
  v = verify();
  // Recordings lie outside the chain: the chain stays whole while both recordings are reported.
  EXPECT_FALSE(v.chain);
  ASSERT_EQ(v.changedRecordings.size(), 2u);
  // A finding points at the trail line of the event that names the recording.
  EXPECT_EQ(v.changedRecordings[0].where, file() + ":1");
  EXPECT_EQ(v.changedRecordings[0].what, "sessions/2026/09/07/web1/143005_alice.4711.script was changed");
  EXPECT_EQ(v.changedRecordings[1].what, "sessions/2026/09/07/web1/150000_alice.4712.timing was changed");
}

TEST_F(AuditTrail, ALineTornByACrashStaysVisibleAndTheChainGoesOn) {
  {
    Trail t(dir_, 1 << 20, 10);
    t.Record("guest.issued", {{"guest", "1"}});
  }
  // Appends part of a line with no newline, as a crash during a write would leave it.
  writeFile(file(), readFile(file()) + R"({"time":"2026-12-15T10:00:00.000Z","eve)");
  {
    // Reopening reads the torn piece as the last line and sets torn_, so the next Record first
    // writes a newline.
    Trail t(dir_, 1 << 20, 10);
    t.Record("guest.issued", {{"guest", "2"}});
  }
  const auto all = lines(file());
  // The first event, the torn piece closed by that newline, and the second event.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(all[2])["prev"], Sha256Hex(all[1]));
  const Verdict v = verify();
  ASSERT_TRUE(v.chain);
  // The torn piece is now a complete line but not JSON, so Verify breaks the chain at it.
  EXPECT_EQ(v.chain->where, file() + ":2");
  EXPECT_THAT(v.chain->what, HasSubstr("not an event"));
}

}  // namespace
}  // namespace audit
