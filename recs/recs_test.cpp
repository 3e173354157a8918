/*
 * Tests the path, time-bound, timing and text-search parsers on fixed inputs. The Recordings
 * fixture then makes real sessions with `script` and packs months into archives with tar. It
 * checks that FindRecordings lists and filters them, skips damaged or linked entries with
 * warnings, and that WriteCast turns a RecordingReader into an asciicast that plays what the
 * terminal showed. Each fixture test gets its own temporary logging directory from SetUp, which
 * TearDown removes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "recs/cast.h"
#include "recs/catalog.h"
#include "recs/recording.h"
#include "recs/text_search.h"
#include "recs/timing.h"
#include "tests/support/process.h"

namespace recs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(RecordingPath, NamesOnlyRecordingsInsideTheTree) {
  // The login is cut at the last '.', so "al.ice" keeps its dot. The "-2" suffix stays in Path,
  // but Pid is 4711.
  const auto r = ParseRecordingPath("2026/09/07/web1/143005_al.ice.4711-2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Path, "sessions/2026/09/07/web1/143005_al.ice.4711-2");
  EXPECT_EQ(r->Start(), "2026-09-07 14:30:05");
  EXPECT_EQ(r->Login, "al.ice");
  EXPECT_EQ(r->Host, "web1");
  EXPECT_EQ(r->Pid, 4711);

  // All cases run with logging directory "/var/log/zelno". The ".." cases fail by giving more than
  // five components or a host starting with '.', and "sessions//" leaves an empty first component,
  // six in all.
  const struct {
    const char* given;
    const char* base;  // nullptr: refused
  } cases[] = {
      {"sessions/2026/09/07/web1/143005_alice.4711", "2026/09/07/web1/143005_alice.4711"},
      {"2026/09/07/web1/143005_alice.4711.script", "2026/09/07/web1/143005_alice.4711"},
      {"/var/log/zelno/sessions/2026/09/07/web1/143005_alice.4711.timing", "2026/09/07/web1/143005_alice.4711"},
      {"/var/log/other/sessions/2026/09/07/web1/143005_alice.4711", nullptr},
      {"sessions/2026/09/07/../../../../../etc/passwd", nullptr},
      {"sessions/2026/09/07/../143005_alice.4711", nullptr},
      {"sessions/2026/09/07/web1/../143005_alice.4711", nullptr},
      {"sessions/2026/09/07/.hidden/143005_alice.4711", nullptr},
      {"sessions/2026/09/07/web1/143005_alice", nullptr},
      {"sessions/2026/09/07/web1/1430_alice.4711", nullptr},
      {"sessions/2026/09/07/web1/143005_.4711", nullptr},
      {"sessions/2026/9/07/web1/143005_alice.4711", nullptr},
      {"sessions/2026/09/07/web1/143005_alice.47x1", nullptr},
      {"sessions//2026/09/07/web1/143005_alice.4711", nullptr},
  };
  for (const auto& c : cases) {
    const auto base = RecordingBase("/var/log/zelno", c.given);
    // The message after EXPECT_FALSE is only streamed when the check fails, that is when base
    // holds a value, so *base is never read from an empty optional.
    if (c.base) EXPECT_EQ(base.value_or("(refused)"), c.base) << c.given;
    else EXPECT_FALSE(base) << c.given << " gave " << *base;
  }
}

TEST(TimeBound, CoversTheDayOrMinuteItNames) {
  const struct {
    const char* given;
    const char* since;  // nullptr: refused
    const char* until;
  } cases[] = {
      {"2026-09-07", "2026-09-07 00:00:00", "2026-09-07 23:59:59"},
      {"2026-09-07 14:30", "2026-09-07 14:30:00", "2026-09-07 14:30:59"},
      {"2026-09-07T14:30:05", "2026-09-07 14:30:05", "2026-09-07 14:30:05"},
      {"2026-13-07", nullptr, nullptr},
      {"2026-09-07 24:00", nullptr, nullptr},
      {"2026-9-7", nullptr, nullptr},
      {"yesterday", nullptr, nullptr},
      {"2026-09-07 14:30:05x", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // value_or puts "(refused)" on both sides, so a refusal and an accepted bound compare in one
    // EXPECT_EQ. "2026-09-07 14:30" becomes 14:30:00 as a lower bound and 14:30:59 as an upper
    // one.
    EXPECT_EQ(TimeBound(c.given, false).value_or("(refused)"), c.since ? c.since : "(refused)") << c.given;
    EXPECT_EQ(TimeBound(c.given, true).value_or("(refused)"), c.until ? c.until : "(refused)") << c.given;
  }
}

TEST(Timing, ReadsBothFormatsAndNamesTheFirstBadLine) {
  // Only the two finished lines count: duration 0.5 + 1.25 = 1.75, bytes 7 + 13 = 20.
  const Timing classic = ParseTiming("0.5 7\n1.25 13\n0.000001 1");  // the last line is being written
  EXPECT_EQ(classic.Steps.size(), 2u);
  EXPECT_DOUBLE_EQ(classic.Duration, 1.75);
  EXPECT_EQ(classic.Bytes, 20u);

  // Input and size changes pass time but write no output bytes.
  const Timing advanced = ParseTiming("H 0 START_TIME 2026\nO 0.5 7\nI 2 3\nS 0.5 SIGWINCH ROWS=40\nO 0.25 4\n");
  ASSERT_EQ(advanced.Steps.size(), 2u);
  EXPECT_DOUBLE_EQ(advanced.Steps[1].Delay, 2.75);
  EXPECT_DOUBLE_EQ(advanced.Duration, 3.25);
  EXPECT_EQ(advanced.Bytes, 11u);

  // Each input must raise, with the first bad line's number and reason in the message. A third
  // field and a negative count both read as a bad byte count.
  for (const auto& [text, why] : std::vector<std::pair<std::string, std::string>>{
           {"0.5 7\nabc 3\n", "line 2: not a delay"},
           {"0.5 7\n0.1\n", "line 2: not a byte count"},
           {"0.5 -7\n", "line 1: not a byte count"},
           {"-1 7\n", "line 1: not a delay"},
           {"0.5 7 9\n", "line 1: not a byte count"},
       }) {
    try {
      ParseTiming(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(why)) << text;
    }
  }
}

TEST(TextSearch, SeesTheTextAcrossPiecesAndSequences) {
  const struct {
    std::vector<std::string> pieces;
    const char* needle;
    bool found;
  } cases[] = {
      {{"echo secret-marker\r\n"}, "secret-marker", true},
      {{"sec", "ret-mar", "ker"}, "secret-marker", true},
      {{"sec\x1b[1;31mret\x1b[0m-marker"}, "secret-marker", true},
      {{"sec\x1b[1", ";31mret-marker"}, "secret-marker", true},
      {{"\x1b]0;secret-marker\x07visible"}, "secret-marker", false},  // a window title is not shown text
      {{"\x1b]0;title\x1b", "\\secret-marker"}, "secret-marker", true},
      {{"secret-\r\nmarker"}, "secret-marker", false},
      {{"nothing here"}, "secret-marker", false},
  };
  for (const auto& c : cases) {
    TextSearch search(c.needle);
    for (const auto& p : c.pieces) search.Feed(p);
    EXPECT_EQ(search.Found(), c.found) << ::testing::PrintToString(c.pieces);
  }
}

// ---- recordings on disk ----

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

class Recordings : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so tmpl then names the created directory.
    std::string tmpl = (fs::temp_directory_path() / "recs_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    logging_ = tmpl;
  }
  void TearDown() override { fs::remove_all(logging_); }

  // Records `command` with `script` as the escort does; returns the output
  // bytes that the terminal showed (what the timing file counts).
  std::string record(const std::string& base, const std::string& command) {
    const std::string path = logging_ + "/sessions/" + base;
    fs::create_directories(fs::path(path).parent_path());
    // -T writes the timing file, -e passes on the command's exit status, -f flushes each write and
    // -c runs the command, so status 0 means the command itself succeeded.
    const auto o = testutil::Run({testutil::Which("script"), "-T", path + ".timing", "-qefc", command, path + ".script"});
    EXPECT_EQ(o.status, 0) << o.err;
    return output(path);
  }

  std::string output(const std::string& path) {
    const std::string file = readFile(path + ".script");
    // The first line is script's header; without any newline, npos + 1 wraps to 0 and the whole
    // file is kept. Cutting at the timing's byte count drops script's closing line.
    const std::size_t start = file.find('\n') + 1;
    return file.substr(start, ParseTiming(readFile(path + ".timing")).Bytes);
  }

  // Packs a month of the tree into its archive as the janitor does, and
  // removes it.
  void archive(const std::string& year, const std::string& month) {
    // Paths are given relative to the sessions directory passed along, so members are named
    // 2026/01/… like base paths, in sessions/202601.tar.gz.
    const auto o = testutil::Run({testutil::Which("tar"), "-czf", year + month + ".tar.gz", year + "/" + month}, logging_ + "/sessions");
    ASSERT_EQ(o.status, 0) << o.err;
    fs::remove_all(logging_ + "/sessions/" + year + "/" + month);
  }

  std::vector<std::string> find(const Filter& f, std::vector<std::string>* warnings = nullptr) {
    std::vector<std::string> paths;
    // Without a warnings vector any warning fails the test; with one, warnings are collected for
    // the caller to check.
    for (const auto& r : FindRecordings(logging_, f, [&](const std::string& w) {
           if (warnings) warnings->push_back(w);
           else ADD_FAILURE() << "warning: " << w;
         })) {
      paths.push_back(r.Path + (r.Archive.empty() ? "" : " in " + r.Archive));
    }
    return paths;
  }

  // Converts a recording as a user names it.
  std::string cast(const std::string& given) {
    // A name RecordingBase refuses raises here, which EXPECT_THROW also counts.
    const auto base = RecordingBase(logging_, given);
    if (!base) throw std::invalid_argument("not a recording: " + given);
    RecordingReader rec(logging_, *base);
    std::string out;
    WriteCast(rec, [&](std::string_view piece) { out += piece; });
    return out;
  }

  std::string logging_;
};

TEST_F(Recordings, FoundInTheTreeAndTheArchivesNewestFirst) {
  record("2026/01/31/web1/235959_alice.10", "echo january-text");
  record("2026/01/02/web2/080000_bob.11", "echo other-text");
  archive("2026", "01");
  record("2026/03/07/web1/143005_alice.12", "echo march-text");
  // Same start second as the line before, hence "-2". Bold escapes split its text, yet
  // "march-text" must still match.
  record("2026/03/07/web1/143005_alice.12-2", "printf 'mar\\033[1mch-te\\033[0mxt\\n'");
  record("2026/03/07/web2/090000_bob.13", "echo bob-text");
  // Downloads keep directories beside the recordings; other files are not recordings.
  fs::create_directories(logging_ + "/sessions/2026/03/07/web1/a1b2c3");
  writeFile(logging_ + "/sessions/2026/03/07/web1/notes.txt", "x");

  // The order is newest first across tree and archive, with the "-2" recording first of the two at
  // 14:30:05. The download directory and notes.txt are not listed.
  EXPECT_THAT(find({}), ElementsAre("sessions/2026/03/07/web1/143005_alice.12-2", "sessions/2026/03/07/web1/143005_alice.12",
                                    "sessions/2026/03/07/web2/090000_bob.13",
                                    "sessions/2026/01/31/web1/235959_alice.10 in sessions/202601.tar.gz",
                                    "sessions/2026/01/02/web2/080000_bob.11 in sessions/202601.tar.gz"));

  // Bounds are inclusive: Until 14:30:04 drops both 14:30:05 recordings, while Since 23:59:59 and
  // Until 09:00:00 keep those started at exactly those times. "echo" appears only in script's
  // header and "Script done" only in its trailer, so neither is found.
  const struct {
    Filter filter;
    std::vector<std::string> paths;
  } cases[] = {
      {{.User = "bob"}, {"sessions/2026/03/07/web2/090000_bob.13", "sessions/2026/01/02/web2/080000_bob.11 in sessions/202601.tar.gz"}},
      {{.User = "alice", .Host = "web1", .Until = "2026-03-07 14:30:04"},
       {"sessions/2026/01/31/web1/235959_alice.10 in sessions/202601.tar.gz"}},
      {{.Since = "2026-01-31 23:59:59", .Until = "2026-03-07 09:00:00"},
       {"sessions/2026/03/07/web2/090000_bob.13", "sessions/2026/01/31/web1/235959_alice.10 in sessions/202601.tar.gz"}},
      {{.Grep = "march-text"}, {"sessions/2026/03/07/web1/143005_alice.12-2", "sessions/2026/03/07/web1/143005_alice.12"}},
      {{.Grep = "january-text"}, {"sessions/2026/01/31/web1/235959_alice.10 in sessions/202601.tar.gz"}},
      // The first line names the command; it is script's, not the terminal's.
      {{.Grep = "echo"}, {}},
      {{.Grep = "Script done"}, {}},
      {{.Host = "web3"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find(c.filter), c.paths) << c.filter.User << c.filter.Grep;

  const auto all = FindRecordings(logging_, {}, [](const std::string& w) { ADD_FAILURE() << w; });
  // all[1] is 143005_alice.12. Its Size counts the whole .script file, header and trailer
  // included.
  const Recording& r = all[1];
  EXPECT_EQ(r.Login, "alice");
  EXPECT_EQ(r.Pid, 12);
  EXPECT_EQ(r.Size, fs::file_size(logging_ + "/" + r.Path + ".script"));
  ASSERT_TRUE(r.Duration);
  EXPECT_GE(*r.Duration, 0);
  EXPECT_LT(*r.Duration, 5);
  // all[3] is the archived January 31 recording, whose duration is read from inside the archive.
  EXPECT_TRUE(all[3].Duration) << "the archive's timing files";
}

TEST_F(Recordings, WhatCannotBeTrustedIsSkippedWithAWarning) {
  record("2026/03/07/web1/100000_alice.1", "echo fine");
  record("2026/03/07/web1/110000_alice.2", "echo damaged-timing");
  writeFile(logging_ + "/sessions/2026/03/07/web1/110000_alice.2.timing", "0.1 3\nnonsense\n");
  // Links planted in the tree are never followed.
  writeFile(logging_ + "/outside-secret", "secret-text\n");
  // A link named like an output file must be neither listed nor searched, and neither may the
  // linked host directory below.
  fs::create_symlink(logging_ + "/outside-secret", logging_ + "/sessions/2026/03/07/web1/120000_alice.3.script");
  fs::create_directories(logging_ + "/elsewhere/web9");
  fs::copy_file(logging_ + "/sessions/2026/03/07/web1/100000_alice.1.script", logging_ + "/elsewhere/web9/130000_eve.4.script");
  fs::create_directory_symlink(logging_ + "/elsewhere/web9", logging_ + "/sessions/2026/03/07/web9");
  ASSERT_EQ(::mkfifo((logging_ + "/sessions/2026/03/07/web1/140000_alice.5.script").c_str(), 0600), 0);
  // An archive cut short, and one that is no archive at all.
  record("2026/01/05/web1/100000_alice.6", "seq 1 20000; echo old-text");
  archive("2026", "01");
  const std::string whole = readFile(logging_ + "/sessions/202601.tar.gz");
  // Only half of the compressed archive is kept, and 202602 is not gzip at all. Each must give a
  // warning naming it, and neither adds entries.
  writeFile(logging_ + "/sessions/202601.tar.gz", whole.substr(0, whole.size() / 2));
  writeFile(logging_ + "/sessions/202602.tar.gz", "not an archive");

  std::vector<std::string> warnings;
  // Only the two regular recordings are listed, the damaged one included. Its warning names the
  // timing file with the line and the reason.
  EXPECT_THAT(find({}, &warnings), ElementsAre("sessions/2026/03/07/web1/110000_alice.2", "sessions/2026/03/07/web1/100000_alice.1"));
  EXPECT_THAT(warnings, ::testing::Contains(HasSubstr("110000_alice.2.timing: line 2: not a delay")));
  EXPECT_THAT(warnings, ::testing::Contains(HasSubstr("sessions/202601.tar.gz")));
  EXPECT_THAT(warnings, ::testing::Contains(HasSubstr("sessions/202602.tar.gz")));
  EXPECT_TRUE(find({.Grep = "secret-text"}, &warnings).empty());

  const auto damaged = FindRecordings(logging_, {.Grep = "damaged-timing"}, [](const std::string&) {});
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_FALSE(damaged[0].Duration);
  try {
    // Converting needs the timing, so the parse error reaches the caller.
    cast("2026/03/07/web1/110000_alice.2");
    ADD_FAILURE() << "a damaged timing file was converted";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("110000_alice.2.timing: line 2"));
  }
  // The linked output file, the file behind the linked host, the FIFO, a recording never made and
  // one in a month with neither tree nor archive must all raise.
  for (const char* base : {"2026/03/07/web1/120000_alice.3", "2026/03/07/web9/130000_eve.4", "2026/03/07/web1/140000_alice.5",
                           "2026/03/07/web1/150000_alice.7", "2026/04/01/web1/150000_alice.7"}) {
    EXPECT_THROW(cast(base), std::exception) << base;
  }
}

// The events' text, joined: what a player shows.
std::string played(const std::string& cast, nlohmann::json* header = nullptr) {
  // Line one is the header. Each later line is an event [time, "o", text]; the times must not
  // decrease, and the joined texts are what a player prints.
  std::istringstream lines(cast);
  std::string line, shown;
  std::getline(lines, line);
  if (header) *header = nlohmann::json::parse(line);
  double last = 0;
  while (std::getline(lines, line)) {
    const auto e = nlohmann::json::parse(line);
    EXPECT_GE(e[0].get<double>(), last);
    last = e[0].get<double>();
    EXPECT_EQ(e[1], "o");
    shown += e[2].get<std::string>();
  }
  return shown;
}

TEST_F(Recordings, CastsShowWhatTheTerminalShowed) {
  // A character split between two writes with a pause between them.
  const std::string shown = record("2026/03/07/web1/143005_alice.12",
                                   "printf 'one\\n'; sleep 0.3; printf 'split \\344\\275'; sleep 0.3; printf '\\240 done\\n'");
  // One character's three bytes arrive in two writes 0.3 s apart. The joined events must still
  // equal the output byte for byte, and the two sleeps make the duration at least 0.6.
  ASSERT_THAT(shown, HasSubstr("split 你 done"));
  nlohmann::json header;
  const std::string tree = cast("sessions/2026/03/07/web1/143005_alice.12");
  EXPECT_EQ(played(tree, &header), shown);
  EXPECT_EQ(header["version"], 2);
  EXPECT_EQ(header["title"], "alice@web1");
  EXPECT_GE(header["duration"].get<double>(), 0.6);
  EXPECT_EQ(header["width"], 80);

  // asciinema's own reader agrees. It wants a terminal, whose output
  // processing is turned off so that the bytes pass unchanged.
  writeFile(logging_ + "/x.cast", tree);
  ASSERT_NE(testutil::Which("asciinema"), "");
  const auto o = testutil::Run(
      {testutil::Which("script"), "-qec", "stty -onlcr; exec asciinema cat " + logging_ + "/x.cast", "/dev/null"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, shown);

  archive("2026", "03");
  // Converting the same recording from sessions/202603.tar.gz must give identical cast text.
  EXPECT_EQ(cast("2026/03/07/web1/143005_alice.12"), tree) << "the archived recording";
}

TEST_F(Recordings, ARecordingBeingWrittenCastsWhatIsThere) {
  const std::string shown = record("2026/03/07/web1/143005_alice.12", "printf 'first\\n'; sleep 0.2; printf 'second\\n'");
  const std::string base = logging_ + "/sessions/2026/03/07/web1/143005_alice.12";
  // The timing file has run ahead of the output file.
  const std::string script = readFile(base + ".script");
  writeFile(base + ".script", script.substr(0, script.rfind("second")));
  writeFile(base + ".timing", readFile(base + ".timing") + "0.5 100\n0.5");
  // The output file now stops before "second", while the timing claims an extra 100-byte step and
  // an unfinished line. The cast must end where the output file ends.
  EXPECT_EQ(played(cast("2026/03/07/web1/143005_alice.12")), shown.substr(0, shown.find("second")));
}

}  // namespace
}  // namespace recs
