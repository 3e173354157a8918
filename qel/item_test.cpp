/*
 * Checks the text form of LogItem and HexDump: the timestamp and its zone suffix, message trimming
 * and splitting, attribute order, list, none, byte and reference values, the callstack entry, and
 * that Flush stops at the first piece the Output refuses. SetUp pins the zone, so the expected
 * texts hold whatever zone the machine uses.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "qel/item.h"

namespace {

using namespace std::chrono_literals;
using qel::Lines;

// 2024-01-31 23:59:59.123 at +0800 (15:59:59.123 UTC).
const auto kWhen = std::chrono::system_clock::time_point(1706716799s + 123ms);

class ItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The POSIX zone string gives the +0800 offset that the expected texts carry; tzset makes the
    // C library read TZ again.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
};

TEST_F(ItemTest, OneLineMessageWithAttributesInNameOrder) {
  // The 999 microseconds are cut, not rounded, leaving .123; the trailing LF and spaces of the
  // message are dropped so it stays on one line, and addr is written before name.
  qel::LogItem item(kWhen + 999us, "upload finished\n  ", {{"name", "report.txt"}, {"addr", "10.0.0.5"}});
  EXPECT_EQ(item.Text(),
            "- 20240131_235959.123+0800: upload finished\n"
            "  addr: 10.0.0.5\n"
            "  name: report.txt\n");
}

TEST_F(ItemTest, MultiLineMessageListsNoneAndCallstack) {
  // The CR LF splits the message into two lines under a bar; an empty list prints only its name
  // and bar, a None prints the name with nothing after the colon, names sort by bytes so Zed
  // precedes empty, and callstack comes after every other attribute.
  qel::LogItem item(kWhen, "first line\r\nsecond line",
                    {{"note", Lines{"alpha", "beta"}},
                     {"callstack", Lines{"(/src/app/files:42) app.finish"}},
                     {"empty", Lines{}},
                     {"Zed", qel::None{}},
                     {"\xc3\xa9", "last by bytes"}});
  EXPECT_EQ(item.Text(),
            "- 20240131_235959.123+0800: |\n"
            "  first line\n"
            "  second line\n"
            "  Zed: \n"
            "  empty: |\n"
            "  note: |\n"
            "    alpha\n"
            "    beta\n"
            "  \xc3\xa9: last by bytes\n"
            "  callstack:\n"
            "  - (/src/app/files:42) app.finish\n");
}

TEST_F(ItemTest, EmptyMessageAndUtcZone) {
  setenv("TZ", "UTC0", 1);
  tzset();
  // Another second than the other tests, so that no cached zone is used.
  qel::LogItem item(kWhen + 5s, "", {});
  // Under UTC the offset is written as Z, and the clock reads 15:59:59 plus 5 s, that is 16:00:04.
  EXPECT_EQ(item.Text(), "- 20240131_160004.123Z: \n");
}

TEST_F(ItemTest, HexDump) {
  std::string all;
  for (int c = 0; c < 24; ++c) all += char(c < 16 ? '0' + c % 10 : c == 16 ? 0 : 'x');
  const struct {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"", "    \n"},
      {"hello\n", "    00000000  68 65 6c 6c 6f 0a                                 |hello.|\n"},
      {"01234567", "    00000000  30 31 32 33 34 35 36 37                           |01234567|\n"},
      {"0123456789abcdef\x01\x7f xyz",
       "    00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
       "    00000010  01 7f 20 78 79 7a                                 |.. xyz|\n"},
  };
  for (const auto& c : cases) {
    qel::LogItem item(kWhen, "m", {{"b", qel::Bytes(c.bytes.begin(), c.bytes.end())}});
    // Each dump line sits four spaces under the bar; a short row is padded so the character column
    // lines up, an extra space splits bytes 8 and 9, unprintable bytes show as dots, and an empty
    // byte string still gives one indented empty line.
    EXPECT_EQ(item.Text(), "- 20240131_235959.123+0800: m\n  b: |\n" + c.want) << c.bytes;
  }
}

TEST_F(ItemTest, ReferenceRenderedAtWriting) {
  int n = 1;
  qel::LogItem item(kWhen, "m", {{"n", qel::Ref(&n)}});
  // The change made after the record was built still shows, because a Ref is read when the text is
  // written.
  n = 7;
  EXPECT_EQ(item.Text(), "- 20240131_235959.123+0800: m\n  n: 7\n");
}

TEST_F(ItemTest, CallstackOfOtherKinds) {
  const struct {
    qel::Value stack;
    std::string tail;
  } cases[] = {
      {std::string("(a:1) f"), "  callstack:\n  - (a:1) f\n"},
      {Lines{}, ""},
      {qel::None{}, ""},
      {qel::Bytes{0xab}, "  callstack:\n  - ab\n"},
  };
  for (const auto& c : cases) {
    qel::LogItem item(kWhen, "m", {{"callstack", c.stack}});
    // Plain text becomes a single entry, bytes a single entry of hex digits, and an empty list or
    // None leaves out the callstack block.
    EXPECT_EQ(item.Text(), "- 20240131_235959.123+0800: m\n" + c.tail);
  }
}

// Fails at the n-th piece and keeps what came before.
class FailingOutput final : public qel::Output {
 public:
  explicit FailingOutput(int failAt) : failAt_(failAt) {}
  ozk::Err Write(std::string_view piece) override {
    ++pieces_;
    // Counting starts at 1, so failAt 1 refuses the first piece; any later piece is flagged
    // through afterFailure.
    if (pieces_ == failAt_) return ozk::Error("disk full");
    if (pieces_ > failAt_) afterFailure = true;
    text += piece;
    return {};
  }
  std::string text;
  bool afterFailure = false;

 private:
  int failAt_;
  int pieces_ = 0;
};

TEST_F(ItemTest, FlushStopsAtFirstFailedPiece) {
  const qel::LogItem item(kWhen, "message", {{"a", "1"}, {"b", "2"}});
  const std::string whole = item.Text();
  bool sawFailure = false;
  // Moves the refused piece forward one by one until Flush succeeds, then compares the full text;
  // 40 only bounds the loop, and sawFailure proves at least one attempt failed.
  for (int failAt = 1; failAt < 40; ++failAt) {
    FailingOutput out(failAt);
    const ozk::Err err = item.Flush(out);
    if (!err) {
      EXPECT_EQ(out.text, whole);
      break;
    }
    sawFailure = true;
    EXPECT_EQ(err.Text(), "disk full");
    EXPECT_FALSE(out.afterFailure) << "piece " << failAt;
    // A failed Flush must leave a prefix of the full text and write nothing after the refused
    // piece.
    EXPECT_TRUE(whole.starts_with(out.text));
  }
  EXPECT_TRUE(sawFailure);
}

}  // namespace
