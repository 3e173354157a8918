// The standard checkers: lengths in bytes and in characters, value ranges,
// allowed values with and without letter case, prefixes, suffixes, regular
// expressions and character classes. Each carries its rule text, and its
// failure texts are numbered for Parse (argument 1 is the parameter's
// name); both are keys of the message catalogs.
#pragma once

#include <string>
#include <vector>

#include "vusk/param/param.h"

namespace vusk::param {

// Length of a text in bytes: at least `min` and at most `max`.
checker<std::string> LenBytes(int min, int max);
checker<std::string> MinBytes(int min);
checker<std::string> MaxBytes(int max);

// Length of a text in characters (UTF-8 code points; a byte that starts no
// valid sequence counts as one).
checker<std::string> LenChars(int min, int max);
checker<std::string> MinChars(int min);
checker<std::string> MaxChars(int max);

// min <= value <= max.
checker<Int> Between(Int min, Int max);
// value < max.
checker<Int> LessThan(Int max);
// value > min.
checker<Int> GreaterThan(Int min);

// The value is one of `allowed`.
checker<std::string> OneOf(std::vector<std::string> allowed);
checker<Int> OneOf(std::vector<Int> allowed);
// A text equal to one of `allowed` when letter case is ignored (Unicode case
// folding); the value is replaced by the allowed spelling.
checker<std::string> OneOfFold(std::vector<std::string> allowed);

checker<std::string> HasPrefix(std::string prefix);
checker<std::string> HasPrefixFold(std::string prefix);
checker<std::string> HasSuffix(std::string suffix);
checker<std::string> HasSuffixFold(std::string suffix);

// The text contains a match of the ECMAScript regular expression `pattern`
// (anchor it with ^ and $ to match the whole text). The expression is
// compiled here, once; an invalid one raises.
checker<std::string> Matches(std::string pattern);

// Every character of the text is one of `chars` (UTF-8).
checker<std::string> ConsistsOf(std::string chars);
// Character classes of ASCII: A-Z; a-z; A-Z and a-z; letters and 0-9; 0-9;
// 0-9 with A-F (a-f also accepted).
checker<std::string> Uppercase();
checker<std::string> Lowercase();
checker<std::string> Letters();
checker<std::string> LettersDigits();
checker<std::string> Digits();
checker<std::string> HexDigits();

}  // namespace vusk::param
