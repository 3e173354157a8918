/*
 * Tests ParseInt on accepted and rejected spellings. It then runs param through the Param
 * interface over a table of declarations and raw values, each outcome reduced to a JSON array of
 * values plus the printed messages. Further tests check that Parse leaves the raw values unchanged
 * and that IsRequired refuses two texts. The last test covers what the description accessors
 * return for a text parameter and an integer parameter.
 */
#include "vusk/param/param.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace vusk::param {
namespace {

using Raw = arg::RawValues;

// The values of a parse as JSON and its messages as printed texts.
struct Outcome {
  // The values as a compact JSON array, such as [1,2], or [] when none.
  std::string values;
  std::vector<std::string> messages;
};

// Takes the abstract Param so that text and integer parameters share one table.
Outcome ParseOf(const Param& p, const Raw& raw) {
  const ParseResult r = p.Parse(raw);
  auto values = nlohmann::ordered_json::array();
  for (const auto& v : r.values) values.push_back(v.JSON());
  Outcome o{values.dump(), {}};
  // Printed with a null printer, so formats appear with their arguments filled in.
  for (const auto& m : r.messages) o.messages.push_back(m.Format(nullptr));
  return o;
}

// 0_7 is octal with an underscore after the leading zero; -0 gives 0; the two limits show that the
// full 64-bit range, the minimum included, is reachable.
TEST(ParseInt, AcceptsEveryBaseAndUnderscores) {
  const struct {
    const char* text;
    Int want;
  } cases[] = {
      {"0x1F", 31},  {"0X1f", 31}, {"017", 15},     {"0o17", 15},     {"0O17", 15},   {"0b101", 5},
      {"0B101", 5},  {"-0x10", -16}, {"+7", 7},     {"1_000", 1000},  {"0x_1F", 31},  {"0_7", 7},
      {"0", 0},      {"-0", 0},    {"9223372036854775807", std::numeric_limits<Int>::max()},
      {"-9223372036854775808", std::numeric_limits<Int>::min()},
      {"0x7fff_ffff_ffff_ffff", std::numeric_limits<Int>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.text), c.want) << c.text;
}

// Each message quotes the whole input. " 1" and 1.5 fail on a byte outside every digit set. 0x
// fails because a prefix with no digit after it is read as octal. 99999999999999999999999
// overflows 64 bits before any sign check.
TEST(ParseInt, RejectsMalformedAndOutOfRange) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"abc", "parsing \"abc\": invalid syntax"},
      {"", "parsing \"\": invalid syntax"},
      {"-", "parsing \"-\": invalid syntax"},
      {"0x", "parsing \"0x\": invalid syntax"},
      {"08", "parsing \"08\": invalid syntax"},
      {"0b2", "parsing \"0b2\": invalid syntax"},
      {"1__0", "parsing \"1__0\": invalid syntax"},
      {"_1", "parsing \"_1\": invalid syntax"},
      {"1_", "parsing \"1_\": invalid syntax"},
      {" 1", "parsing \" 1\": invalid syntax"},
      {"1.5", "parsing \"1.5\": invalid syntax"},
      {"9223372036854775808", "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", "parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999999", "parsing \"99999999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    try {
      ParseInt(c.text);
      // Reached only when ParseInt returned instead of raising.
      ADD_FAILURE() << c.text << " parsed";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(Param, Parse) {
  // Uses argument 2 for the value because Parse puts the parameter's name first.
  const auto fails = NewChecker<std::string>([](const std::string& v) {
    if (v == "bad") return Fail<std::string>("'%[2]s' is refused", v);
    return Pass<std::string>();
  });
  // Upper-cases through Replace; sawUpper, placed after it, fails unless it sees ABC, proving
  // replacements reach later checkers.
  const auto upper = NewChecker<std::string>([](const std::string& v) {
    std::string u = v;
    for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
    return Replace(u);
  });
  const auto sawUpper = NewChecker<std::string>([](const std::string& v) {
    if (v != "ABC") return Fail<std::string>("saw '%[2]s'", v);
    return Pass<std::string>();
  });
  // A checker that raises must come out as a "not valid" message carrying the exception text.
  const auto throws = NewChecker<Int>([](const Int&) -> CheckResult<Int> { throw std::runtime_error("boom"); });

  // Notable rows: an empty text is missing for a string but 0 for an integer. One bad integer
  // among good ones drops them all. A checker with a rule emits the rule before its failure. A
  // default bypasses the checkers entirely.
  const struct {
    const char* name;
    std::shared_ptr<const Param> param;
    Raw raw;
    Outcome want;
  } cases[] = {
      {"required text given empty counts as missing",
       std::make_shared<param<std::string>>(New<std::string>("cookie").IsRequired()),
       {{"cookie", {""}}},
       {"[]", {"missing required argument 'cookie'"}}},
      {"required text absent", std::make_shared<param<std::string>>(New<std::string>("cookie").IsRequired()), {},
       {"[]", {"missing required argument 'cookie'"}}},
      {"optional text absent", std::make_shared<param<std::string>>(New<std::string>("dialog")), {}, {"[]", {}}},
      {"default when absent", std::make_shared<param<std::string>>(New<std::string>("d").WithDefault("x")), {},
       {"[\"x\"]", {}}},
      {"empty texts skipped", std::make_shared<param<std::string>>(New<std::string>("t")),
       {{"t", {"a", "", "b"}}},
       {"[\"a\",\"b\"]", {}}},
      {"name normalised", std::make_shared<param<std::string>>(New<std::string>(" Cookie ")), {{"cookie", {"v"}}},
       {"[\"v\"]", {}}},
      {"hex integer", std::make_shared<param<Int>>(New<Int>("pid")), {{"pid", {"0x1F"}}}, {"[31]", {}}},
      {"two integers", std::make_shared<param<Int>>(New<Int>("pid")), {{"pid", {"1", "2"}}}, {"[1,2]", {}}},
      {"integer not a number", std::make_shared<param<Int>>(New<Int>("pid")), {{"pid", {"abc"}}},
       {"[]", {"argument 'pid' is not valid (parsing \"abc\": invalid syntax)"}}},
      {"integer out of range", std::make_shared<param<Int>>(New<Int>("pid")),
       {{"pid", {"1", "9223372036854775808"}}},
       {"[]", {"argument 'pid' is not valid (parsing \"9223372036854775808\": value out of range)"}}},
      {"empty integer is the default", std::make_shared<param<Int>>(New<Int>("n").WithDefault(5)),
       {{"n", {""}}},
       {"[5]", {}}},
      {"empty integer is 0 and satisfies required", std::make_shared<param<Int>>(New<Int>("n").IsRequired()),
       {{"n", {""}}},
       {"[0]", {}}},
      {"own missing message", std::make_shared<param<Int>>(New<Int>("pid").IsRequired(" please give %s ")), {},
       {"[]", {"please give pid"}}},
      {"blank missing message keeps the standard one",
       std::make_shared<param<Int>>(New<Int>("pid").IsRequired("  ")),
       {},
       {"[]", {"missing required argument 'pid'"}}},
      {"failing checker with a rule gives the rule first",
       std::make_shared<param<std::string>>(
           New<std::string>("t").WithCheckers(checker<std::string>(fails).WithHelp("no %s please", "bad"))),
       {{"t", {"ok", "bad"}}},
       {"[]", {"no bad please", "'bad' is refused (arg: t)"}}},
      {"failing checker without rule", std::make_shared<param<std::string>>(New<std::string>("t").WithCheckers(fails)),
       {{"t", {"bad"}}},
       {"[]", {"'bad' is refused (arg: t)"}}},
      {"replacement reaches later checkers and the values",
       std::make_shared<param<std::string>>(New<std::string>("t").WithCheckers(upper, sawUpper)),
       {{"t", {"abc"}}},
       {"[\"ABC\"]", {}}},
      {"raising checker", std::make_shared<param<Int>>(New<Int>("n").WithCheckers(throws)), {{"n", {"1"}}},
       {"[]", {"argument 'n' is not valid (boom)"}}},
      {"defaults are not checked",
       std::make_shared<param<std::string>>(New<std::string>("t").WithDefault("bad").WithCheckers(fails)),
       {},
       {"[\"bad\"]", {}}},
  };
  for (const auto& c : cases) {
    // The row name reports which case failed.
    const Outcome got = ParseOf(*c.param, c.raw);
    EXPECT_EQ(got.values, c.want.values) << c.name;
    EXPECT_EQ(got.messages, c.want.messages) << c.name;
  }
}

TEST(Param, ParseLeavesRawValuesAlone) {
  const Raw raw{{"pid", {"7"}}};
  const auto p = New<Int>("pid");
  (void)p.Parse(raw);
  // Parse takes the raw values as const; the comparison confirms nothing was taken out.
  EXPECT_EQ(raw, (Raw{{"pid", {"7"}}}));
}

TEST(Param, IsRequiredWithTwoTextsRaises) {
  try {
    // Two texts exceed the single optional message, so IsRequired raises at declaration.
    New<std::string>("x").IsRequired("a", "b");
    FAIL() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "IsRequired(): too many arguments");
  }
}

TEST(Param, Description) {
  // The blank line splits the help into two paragraphs, and the output shows the second with its
  // indentation trimmed.
  const auto text = New<std::string>("Cookie").IsRequired().WithHelp("COOKIE\n\n  of the %s", "guest");
  EXPECT_EQ(text.Name(), "cookie");
  EXPECT_EQ(text.Type(), "string");
  EXPECT_TRUE(text.Required());
  EXPECT_EQ(text.Default(), std::nullopt);
  EXPECT_EQ(text.Help(nullptr), (std::vector<std::string>{"COOKIE", "of the guest"}));
  EXPECT_TRUE(text.Rules(nullptr).empty());

  // The second checker has no rule, so Rules gives an empty entry in its place; the default prints
  // as -5.
  const auto num = New<Int>("pid").WithDefault(-5).WithCheckers(
      NewChecker<Int>([](const Int&) { return Pass<Int>(); }).WithHelp("at least %d", 1),
      NewChecker<Int>([](const Int&) { return Pass<Int>(); }));
  EXPECT_EQ(num.Type(), "int");
  EXPECT_FALSE(num.Required());
  EXPECT_EQ(num.Default(), "-5");
  EXPECT_TRUE(num.Help(nullptr).empty());
  EXPECT_EQ(num.Rules(nullptr), (std::vector<std::vector<std::string>>{{"at least 1"}, {}}));
}

}  // namespace
}  // namespace vusk::param
