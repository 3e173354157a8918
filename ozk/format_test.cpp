/*
 * Table-driven checks that pin Sprintf's exact text for each verb and argument kind, the written
 * forms of mismatched, missing and extra arguments, ShortestFloat's exponent rule and float32
 * round trip, and DurationString's Go forms. Every case compares whole strings, so any change in
 * padding, signs or spacing shows up here.
 */
#include "ozk/format.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <vector>

#include "ozk/error.h"

namespace ozk {
namespace {

// Having a String() member sends this type down FmtArg's Custom path, whose render calls String()
// and formats the result as a string.
struct Named {
  std::string String() const { return "named"; }
};

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  // A vector of uint8_t satisfies ByteRange, so it becomes a Bytes argument: %x gives one hex run,
  // "% x" spaces the bytes, %v lists them in decimal and %T names it []uint8.
  const std::vector<uint8_t> bytes{0xde, 0xad, 0x01};
  // Signs stay outside the digits: %05d of -42 counts the minus in the width of 5 and gives -0042,
  // and %x of a signed -255 gives -ff rather than a two's-complement pattern.
  const Case cases[] = {
      {Sprintf("%s|%d|%v", "a", 42, -7), "a|42|-7"},
      {Sprintf("%02x|%08x|%X|%x", 10u, 255u, 255, -255), "0a|000000ff|FF|-ff"},
      {Sprintf("%5d|%-5d|%05d|%+d", 42, 42, -42, 3), "   42|42   |-0042|+3"},
      {Sprintf("%q", "a\"b\n\x01"), "\"a\\\"b\\n\\x01\""},
      {Sprintf("%q", "中"), "\"中\""},
      {Sprintf("%T %T %T %T %T", 1, 1.5, "s", true, bytes), "int float64 string bool []uint8"},
      {Sprintf("%v %t", true, false), "true false"},
      {Sprintf("%x|% x|%s", bytes, bytes, std::string("ab")), "dead01|de ad 01|ab"},
      {Sprintf("%v", bytes), "[222 173 1]"},
      {Sprintf("%%|%c|%U", 'A', 0x4e2d), "%|A|U+4E2D"},
      {Sprintf("%[2]d %[1]s", "x", 5), "5 x"},
      {Sprintf("%.2f|%6.2f|%e|%g", 3.14159, 2.5, 1234.5, 0.1), "3.14|  2.50|1.234500e+03|0.1"},
      {Sprintf("%.3s|%5s|%-5s|", "abcdef", "ab", "ab"), "abc|   ab|ab   |"},
      {Sprintf("%v %v", Named{}, std::vector<int>{1, 2}), "named [1 2]"},
      {Sprintf("%v", std::map<std::string, int>{{"a", 1}, {"b", 2}}), "map[a:1 b:2]"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%s", std::runtime_error("boom")), "boom"},
      {Sprintf("%v|%w", Err(), Err(Error("inner"))), "<nil>|inner"},
      {Sprintf("%v", std::chrono::minutes(10)), "10m0s"},
      {Sprintf("%d", std::chrono::milliseconds(2)), "2000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, MismatchesAreWrittenNotRaised) {
  EXPECT_EQ(Sprintf("%d"), "%!d(MISSING)");
  EXPECT_EQ(Sprintf("a %d b %s", 1), "a 1 b %!s(MISSING)");
  // All extra arguments share one EXTRA group after the text, each as type=value and separated by
  // a comma and a space.
  EXPECT_EQ(Sprintf("x", 1, "a"), "x%!(EXTRA int=1, string=a)");
  EXPECT_EQ(Sprintf("%d", "str"), "%!d(string=str)");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  // An index past the last argument is reported as BADINDEX, and "100%" as NOVERB because no verb
  // follows the final percent sign.
  EXPECT_EQ(Sprintf("%[3]d", 1), "%!d(BADINDEX)");
  EXPECT_EQ(Sprintf("100%"), "100%!(NOVERB)");
  EXPECT_EQ(Sprintf("%d", nullptr), "%!d(<nil>)");
}

TEST(ShortestFloat, RoundTripAndExponentRule) {
  struct {
    double v;
    int bits;
    const char* want;
  } cases[] = {
      {1e6, 64, "1e+06"},         {1e-5, 64, "1e-05"},      {123456.0, 64, "123456"},
      {0.0001, 64, "0.0001"},     {0.1, 64, "0.1"},         {1.5, 64, "1.5"},
      {-2.25, 64, "-2.25"},       {0.0, 64, "0"},           {double(0.1f), 64, "0.10000000149011612"},
      {double(0.1f), 32, "0.1"},  {1.23456789e8, 64, "1.23456789e+08"}, {1e100, 64, "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortestFloat(c.v, c.bits), c.want) << c.v;
  EXPECT_EQ(Sprintf("%v", 1e21), "1e+21");
  // A float argument carries bits 32, so %v rounds it as float32 and prints 0.1.
  EXPECT_EQ(Sprintf("%v", 0.1f), "0.1");
}

TEST(DurationString, GoForms) {
  using namespace std::chrono;
  EXPECT_EQ(DurationString(0s), "0s");
  // Hours are never folded into days, and zero minutes still show, as in 72h3m0.5s.
  EXPECT_EQ(DurationString(72h + 3min + 500ms), "72h3m0.5s");
  EXPECT_EQ(DurationString(1500us), "1.5ms");
  EXPECT_EQ(DurationString(1500ns), "1.5\xC2\xB5s");
  EXPECT_EQ(DurationString(12ns), "12ns");
  EXPECT_EQ(DurationString(10min), "10m0s");
  // The sign leads the whole text: -90s becomes -1m30s.
  EXPECT_EQ(DurationString(-90s), "-1m30s");
}

}  // namespace
}  // namespace ozk
