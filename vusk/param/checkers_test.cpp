/*
 * Exercises every standard checker through a real parameter. Check declares a parameter named v
 * with one checker, parses a single raw text and reduces the outcome to strings. A failing case
 * therefore expects two messages: the checker's rule text, then its failure text with Parse's
 * "(arg: v)" suffix. A passing case expects the value as JSON after "= ". Integer inputs go
 * through ParseInt first, so any accepted base may be used, and the last test shows that Matches
 * compiles its pattern when the checker is built.
 */
#include "vusk/param/checkers.h"

#include <gtest/gtest.h>

namespace vusk::param {
namespace {

// What a parameter named v with one checker makes of one text: the printed
// messages, or the value as JSON when it passes.
template <class T>
std::vector<std::string> Check(const checker<T>& c, const std::string& text) {
  // The name v is already lower-case and untrimmed-free, so the raw key "v" below reaches it.
  const auto p = New<T>("v").WithCheckers(c);
  const ParseResult r = p.Parse({{"v", {text}}});
  std::vector<std::string> out;
  // A null printer is used, so each expected string is the format with its arguments filled in,
  // argument 1 being v.
  for (const auto& m : r.messages) out.push_back(m.Format(nullptr));
  // Only reached when nothing failed; strings dump with quotes, so ab shows as = "ab" while the
  // integer 10 shows as = 10.
  if (out.empty()) out.push_back("= " + r.values.at(0).JSON().dump());
  return out;
}

// Byte checkers count UTF-8 bytes, so 中 counts as 3. Character checkers count code points, and
// \xff\xfe counts as 2 because each byte that starts no valid sequence counts as one. OneOfFold
// answers pOST with the allowed spelling Post. HasSuffixFold accepts STRASSE against straße
// through full case folding.
TEST(Checkers, TextRulesAndFailures) {
  const struct {
    checker<std::string> c;
    const char* input;
    std::vector<std::string> want;
  } cases[] = {
      {LenBytes(2, 3), "ab", {"= \"ab\""}},
      {LenBytes(2, 3), "a", {"length between 2~3 bytes", "length (1) less than min (2 bytes) (arg: v)"}},
      {LenBytes(2, 3), "abcd", {"length between 2~3 bytes", "length (4) greater than max (3 bytes) (arg: v)"}},
      {MinBytes(4), "中", {"length at least 4 bytes", "length (3) less than min (4 bytes) (arg: v)"}},
      {MaxBytes(2), "中", {"length at most 2 bytes", "length (3) greater than max (2 bytes) (arg: v)"}},
      {LenChars(1, 2), "中文", {"= \"中文\""}},
      {LenChars(1, 2), "中文字",
       {"length between 1~2 characters", "length (3) greater than max (2 characters) (arg: v)"}},
      {MinChars(3), "中文", {"length at least 3 characters", "length (2) less than min (3 characters) (arg: v)"}},
      {MaxChars(1), "\xff\xfe", {"length at most 1 characters", "length (2) greater than max (1 characters) (arg: v)"}},
      {OneOf(std::vector<std::string>{"GET", "POST"}), "POST", {"= \"POST\""}},
      {OneOf(std::vector<std::string>{"GET", "POST"}), "post",
       {"one of: GET, POST", "value (post) is not allowed (arg: v)"}},
      {OneOfFold({"GET", "Post"}), "pOST", {"= \"Post\""}},
      {OneOfFold({"GET", "Post"}), "put",
       {"one of: GET, Post (case-insensitive)", "case-insensitive text 'put' is not allowed (arg: v)"}},
      {HasPrefix("ab"), "abc", {"= \"abc\""}},
      {HasPrefix("ab"), "Abc", {"has prefix: ab", "'Abc' does not start with 'ab' (arg: v)"}},
      {HasPrefixFold("ab"), "ABc", {"= \"ABc\""}},
      {HasPrefixFold("ab"), "xab", {"has prefix: ab (case insensitive)", "'xab' does not start with 'ab' (arg: v)"}},
      {HasSuffix(".txt"), "a.TXT", {"has suffix: .txt", "'a.TXT' does not end with '.txt' (arg: v)"}},
      {HasSuffixFold(".txt"), "a.TXT", {"= \"a.TXT\""}},
      {HasSuffixFold("STRASSE"), "Hauptstraße", {"= \"Hauptstraße\""}},
      {Matches("^[a-z]+[0-9]$"), "abc1", {"= \"abc1\""}},
      {Matches("^[a-z]+[0-9]$"), "abc",
       {"matches regular expression: ^[a-z]+[0-9]$", "'abc' does not match '^[a-z]+[0-9]$' (arg: v)"}},
      {ConsistsOf("ab中"), "ba中a", {"= \"ba中a\""}},
      {ConsistsOf("ab中"), "ab文", {"consists of these characters: ab中", "contains illegal character '文' (arg: v)"}},
      {Uppercase(), "ABC", {"= \"ABC\""}},
      {Uppercase(), "AbC", {"consists of uppercase English letters", "contains illegal character 'b' (arg: v)"}},
      {Lowercase(), "abC", {"consists of lowercase English letters", "contains illegal character 'C' (arg: v)"}},
      {Letters(), "aB1", {"consists of English letters", "contains illegal character '1' (arg: v)"}},
      {LettersDigits(), "aB1", {"= \"aB1\""}},
      {LettersDigits(), "a-1", {"consists of English letters or digits", "contains illegal character '-' (arg: v)"}},
      {Digits(), "0123", {"= \"0123\""}},
      {Digits(), "12é", {"consists of digits 0-9", "contains illegal character 'é' (arg: v)"}},
      {HexDigits(), "09afAF", {"= \"09afAF\""}},
      {HexDigits(), "0xff", {"consists of hexadecimal digits 0-9 and A-F", "contains illegal character 'x' (arg: v)"}},
  };
  // Streaming the input names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(Check(c.c, c.input), c.want) << c.input;
}

// 0xA passes Between(1, 10) as 10, since conversion happens before checking; LessThan and
// GreaterThan are strict, so 5 fails against a bound of 5 either way.
TEST(Checkers, IntegerRulesAndFailures) {
  const struct {
    checker<Int> c;
    const char* input;
    std::vector<std::string> want;
  } cases[] = {
      {Between(1, 10), "1", {"= 1"}},
      {Between(1, 10), "0xA", {"= 10"}},
      {Between(1, 10), "0", {"value between 1~10", "value (0) less than min (1) (arg: v)"}},
      {Between(1, 10), "11", {"value between 1~10", "value (11) greater than max (10) (arg: v)"}},
      {LessThan(5), "4", {"= 4"}},
      {LessThan(5), "5", {"value less than 5", "value (5) not less than max (5) (arg: v)"}},
      {GreaterThan(5), "6", {"= 6"}},
      {GreaterThan(5), "5", {"value greater than 5", "value (5) not greater than min (5) (arg: v)"}},
      {OneOf(std::vector<Int>{1, 3}), "3", {"= 3"}},
      {OneOf(std::vector<Int>{1, 3}), "2", {"one of: 1, 3", "value (2) is not allowed (arg: v)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.c, c.input), c.want) << c.input;
}

// Merely building the checker raises, before any parameter or parse exists.
TEST(Checkers, InvalidPatternRaisesAtDeclaration) { EXPECT_THROW(Matches("(["), std::exception); }

}  // namespace
}  // namespace vusk::param
