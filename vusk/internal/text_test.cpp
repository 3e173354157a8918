/*
 * Table-driven tests for the text helpers, number conversion, language-tag checking, the plain
 * printer, JSON encoding and Base64. Each table pairs an input with its expected output and
 * reports the input on failure.
 */
#include "vusk/internal/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vusk/internal/json.h"
#include "vusk/internal/num.h"
#include "vusk/internal/printer.h"

namespace vusk::internal {
namespace {

using Json = nlohmann::ordered_json;

TEST(Key, TrimsAndLowers) {
  const std::pair<std::string, std::string> cases[] = {
      {" Cookie ", "cookie"}, {"\tX-Token\r\n", "x-token"}, {"a B", "a b"}, {"", ""}, {" \t ", ""}, {"pid", "pid"},
  };
  // Only the ends are trimmed and only ASCII letters are lowered, so "a B" keeps its inner space
  // and becomes "a b".
  for (const auto& [in, want] : cases) EXPECT_EQ(Key(in), want) << '"' << in << '"';
}

TEST(Segment, Paragraphs) {
  // In the first case the prefix is the two spaces of "  first line", so "    indented" keeps two
  // spaces. The run of blank lines closes only one paragraph.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"\n  first line\n    indented\n\n\n  second\r\n", {"first line\n  indented", "second"}},
      {"", {}},
      {"\n \n\t\n", {}},
      {"one\ntwo", {"one\ntwo"}},
      {"  a\n b\n  c", {"a\n b\nc"}},  // a line without the prefix stays as it is
      {"\ta  \t\n\tb\f", {"a\nb"}},
      {"a\r\n\r\nb", {"a", "b"}},
      {"x\ry", {"xy"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Segment(in), want) << '"' << in << '"';
}

// Numbers are truncated toward zero, so 200.9 gives 200 and -7.9 gives -7. Non-numbers fail with
// an error that names the decoded type as in the expected texts.
TEST(Num, ConvertsDecodedNumbers) {
  struct Case {
    Json value;
    int want;
    std::string error;
  } cases[] = {
      {200.9, 200, ""},
      {-7.9, -7, ""},
      {42, 42, ""},
      {Json(std::uint64_t(7)), 7, ""},
      {"5", 0, "Num: cannot cast 'string' into 'int'"},
      {true, 0, "Num: cannot cast 'bool' into 'int'"},
      {nullptr, 0, "Num: cannot cast '<nil>' into 'int'"},
      {Json::array(), 0, "Num: cannot cast '[]interface {}' into 'int'"},
      {Json::object(), 0, "Num: cannot cast 'map[string]interface {}' into 'int'"},
  };
  for (const auto& c : cases) {
    const auto [n, err] = Num(c.value);
    EXPECT_EQ(err.Text(), c.error) << c.value.dump();
    // The number is compared only when no error is expected; on failure only the error text is
    // checked.
    if (c.error.empty()) {
      EXPECT_EQ(n, c.want) << c.value.dump();
    }
  }
  EXPECT_EQ(Num<std::int64_t>(nlohmann::json("x")).second.Text(), "Num: cannot cast 'string' into 'int64'");
  EXPECT_EQ(Num<std::int64_t>(nlohmann::json(5e12)).first, 5000000000000);
  EXPECT_EQ(Num(3.99f).first, 3);
  EXPECT_EQ(Num(std::uint16_t(9)).first, 9);
  // Beyond the target's range a number clamps instead of wrapping.
  EXPECT_EQ(Num<std::int8_t>(1e10).first, 127);
  EXPECT_EQ(Num<std::int8_t>(-1e10).first, -128);
}

// Both "-" and "_" separate subtags. The rejected inputs include empty subtags, a leading digit, a
// one-letter tag, a comma list, a space and the ten-letter "toolongtag".
TEST(IsLanguageTag, WellFormedTags) {
  for (const char* ok : {"en", "zh-Hans", "zh_CN", "de-1996", "x-private", "i-klingon", "zh-Hans-u-rg-cnzzzz"}) {
    EXPECT_TRUE(IsLanguageTag(ok)) << ok;
  }
  for (const char* bad : {"", ";;;", "en-", "-en", "e", "zh-CN,zh;q=0.9", "toolongtag", "1en", "en--us", "en us"}) {
    EXPECT_FALSE(IsLanguageTag(bad)) << bad;
  }
}

TEST(NewPrinter, PlainPrinterFormatsAsWritten) {
  const auto p = NewPrinter("zh-Hans");
  EXPECT_EQ(p->Language(), "zh-Hans");
  const ozk::FmtArg args[] = {ozk::FmtArg("pid"), ozk::FmtArg(3)};
  EXPECT_EQ(p->Sprintf("missing %s (%d)", args), "missing pid (3)");
}

TEST(EncodeJSON, GoCompatibleText) {
  const std::pair<Json, std::string> cases[] = {
      {2.0, "2"},
      {1.5, "1.5"},
      {-0.0, "-0"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-300, "1.5e-300"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"é中", "\"é中\""},
      {"bad \xff byte", "\"bad \\ufffd byte\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"\x01\n\"\\\t\x1f", "\"\\u0001\\n\\\"\\\\\\t\\u001f\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate is no UTF-8
      {Json::binary({1, 2, 3}), "\"AQID\""},
      {Json{{"<k>", Json::array()}}, "{\"\\u003ck\\u003e\":[]}"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(EncodeJSON(value), want) << want;
}

TEST(EncodeJSON, NaNAndInfinityHaveNoForm) {
  for (const double v : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // The non-finite value sits in an array nested inside an object, so the throw must come from
    // deep in the tree and not only from the top level.
    EXPECT_THROW(EncodeJSON(Json{{"a", {1, v}}}), std::exception);
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64(in), want);
}

}  // namespace
}  // namespace vusk::internal
