/*
 * Builds checker values that validate parameter strings and integers: byte or character length,
 * integer bounds, allowed sets, prefixes and suffixes, regular expressions and ASCII character
 * classes. Each factory wraps a lambda that returns Pass, Fail with a message, or Replace with a
 * new value, and attaches a rule text through WithHelp. Characters are split by a local UTF-8
 * decoder that treats each invalid byte as a character of its own. Case-insensitive checks fold
 * both sides with ICU. Fail messages number their own arguments from %[2], while help texts number
 * theirs from %[1].
 */
#include "vusk/param/checkers.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <regex>

namespace vusk::param {
namespace {

// The length of the UTF-8 sequence at the start of `s`; 0 when it starts
// no valid sequence.
std::size_t SequenceLength(std::string_view s) {
  // `s` must not be empty; both callers check this before calling.
  const auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  char32_t cp = 0;
  if (b < 0x80) return 1;
  // The lead byte fixes the sequence length and its payload bits. A continuation byte, or a byte
  // from 0xF8 up, returns 0.
  if ((b & 0xE0) == 0xC0) n = 2, cp = b & 0x1F;
  else if ((b & 0xF0) == 0xE0) n = 3, cp = b & 0x0F;
  else if ((b & 0xF8) == 0xF0) n = 4, cp = b & 0x07;
  else return 0;
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are invalid.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length. For example, C0 80 decodes to 0, which is below kMin[2] of 0x80, so
  // it is rejected as overlong.
  if (cp < kMin[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return n;
}

// The characters of a text; an invalid byte is a character of its own.
std::vector<std::string_view> Characters(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    // Taking at least one byte always moves forward, and an invalid byte becomes its own one-byte
    // character.
    const std::size_t n = std::max<std::size_t>(SequenceLength(s), 1);
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

int CharCount(std::string_view s) {
  int count = 0;
  while (!s.empty()) {
    s.remove_prefix(std::max<std::size_t>(SequenceLength(s), 1));
    ++count;
  }
  return count;
}

std::string Fold(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())))
      .foldCase(U_FOLD_CASE_DEFAULT)
      .toUTF8String(out);
  return out;
}

template <class T>
std::string Join(const std::vector<T>& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ", ";
    // Each value is formatted with %v, and values are separated by ", ".
    out += ozk::Sprintf("%v", v);
  }
  return out;
}

// A length check; `unit` is "bytes" or "characters".
checker<std::string> Length(int min, int max, bool chars) {
  const std::string unit = chars ? "characters" : "bytes";
  checker<std::string> c([=](const std::string& v) {
    // Byte length is clamped to INT32_MAX so it fits in int. A negative bound is not checked. For
    // example, MaxChars(3) on "héllo" counts 5 characters and fails with "length (5) greater than
    // max (3 characters)", while MaxBytes would count 6.
    const int n = chars ? CharCount(v) : int(std::min<std::size_t>(v.size(), INT32_MAX));
    if (min >= 0 && n < min)
      return Fail<std::string>("length (%[2]d) less than min (%[3]d " + unit + ")", n, min);
    if (max >= 0 && n > max)
      return Fail<std::string>("length (%[2]d) greater than max (%[3]d " + unit + ")", n, max);
    return Pass<std::string>();
  });
  // The help wording depends on which bounds are set: both give a range, a negative max gives "at
  // least", and anything else gives "at most".
  if (min >= 0 && max >= 0) c.WithHelp("length between %[1]d~%[2]d " + unit, min, max);
  else if (min >= 0) c.WithHelp("length at least %[1]d " + unit, min);
  else c.WithHelp("length at most %[1]d " + unit, max);
  return c;
}

// A character-class check with its rule text; `arg` fills the rule's %s.
checker<std::string> Class(std::function<bool(std::string_view)> allowed, std::string rule,
                           std::optional<std::string> arg = std::nullopt) {
  checker<std::string> c([allowed = std::move(allowed)](const std::string& v) {
    // Only the first illegal character is reported, and an invalid byte is shown as that single
    // byte.
    for (const std::string_view ch : Characters(v))
      if (!allowed(ch)) return Fail<std::string>("contains illegal character '%[2]s'", std::string(ch));
    return Pass<std::string>();
  });
  if (arg) c.WithHelp(std::move(rule), std::move(*arg));
  else c.WithHelp(std::move(rule));
  return c;
}

// Any multi-byte character fails every ASCII class because its size is not 1.
bool Ascii(std::string_view ch, bool (*pred)(char)) { return ch.size() == 1 && pred(ch[0]); }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return IsUpper(c) || IsLower(c); }
bool IsAlnum(char c) { return IsLetter(c) || IsDigit(c); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

checker<std::string> Affix(std::string affix, bool suffix, bool fold) {
  // The affix is folded once here and the value on each call. The failure message shows both in
  // unfolded form.
  const std::string want = fold ? Fold(affix) : affix;
  checker<std::string> c([=](const std::string& v) {
    const std::string have = fold ? Fold(v) : v;
    const bool ok = suffix ? have.ends_with(want) : have.starts_with(want);
    if (ok) return Pass<std::string>();
    return Fail<std::string>(suffix ? "'%[2]s' does not end with '%[3]s'" : "'%[2]s' does not start with '%[3]s'", v,
                             affix);
  });
  std::string rule = suffix ? "has suffix: %s" : "has prefix: %s";
  if (fold) rule += " (case insensitive)";
  c.WithHelp(std::move(rule), affix);
  return c;
}

template <class T>
checker<T> Allowed(std::vector<T> allowed) {
  // A linear scan with ==; the help lists every allowed value, joined by ", ".
  checker<T> c([allowed](const T& v) {
    for (const auto& a : allowed)
      if (a == v) return Pass<T>();
    return Fail<T>("value (%[2]v) is not allowed", v);
  });
  c.WithHelp("one of: %s", Join(allowed));
  return c;
}

}  // namespace

checker<std::string> LenBytes(int min, int max) { return Length(min, max, false); }
checker<std::string> MinBytes(int min) { return Length(min, -1, false); }
checker<std::string> MaxBytes(int max) { return Length(-1, max, false); }
checker<std::string> LenChars(int min, int max) { return Length(min, max, true); }
checker<std::string> MinChars(int min) { return Length(min, -1, true); }
checker<std::string> MaxChars(int max) { return Length(-1, max, true); }

checker<Int> Between(Int min, Int max) {
  // Both bounds are inclusive, unlike LessThan and GreaterThan.
  checker<Int> c([=](const Int& v) {
    if (v < min) return Fail<Int>("value (%[2]v) less than min (%[3]v)", v, min);
    if (v > max) return Fail<Int>("value (%[2]v) greater than max (%[3]v)", v, max);
    return Pass<Int>();
  });
  c.WithHelp("value between %[1]v~%[2]v", min, max);
  return c;
}

checker<Int> LessThan(Int max) {
  checker<Int> c([=](const Int& v) {
    if (v >= max) return Fail<Int>("value (%[2]v) not less than max (%[3]v)", v, max);
    return Pass<Int>();
  });
  c.WithHelp("value less than %v", max);
  return c;
}

checker<Int> GreaterThan(Int min) {
  checker<Int> c([=](const Int& v) {
    if (v <= min) return Fail<Int>("value (%[2]v) not greater than min (%[3]v)", v, min);
    return Pass<Int>();
  });
  c.WithHelp("value greater than %v", min);
  return c;
}

checker<std::string> OneOf(std::vector<std::string> allowed) { return Allowed(std::move(allowed)); }
checker<Int> OneOf(std::vector<Int> allowed) { return Allowed(std::move(allowed)); }

checker<std::string> OneOfFold(std::vector<std::string> allowed) {
  std::vector<std::string> folded;
  for (const auto& a : allowed) folded.push_back(Fold(a));
  // On a match the value is replaced by the allowed spelling at the same index, so with {"Get"}
  // the input "GET" becomes "Get". When several values fold alike, the first one wins.
  checker<std::string> c([allowed, folded](const std::string& v) {
    const std::string f = Fold(v);
    for (std::size_t i = 0; i < folded.size(); ++i)
      if (folded[i] == f) return Replace(allowed[i]);
    return Fail<std::string>("case-insensitive text '%[2]v' is not allowed", v);
  });
  c.WithHelp("one of: %s (case-insensitive)", Join(allowed));
  return c;
}

checker<std::string> HasPrefix(std::string prefix) { return Affix(std::move(prefix), false, false); }
checker<std::string> HasPrefixFold(std::string prefix) { return Affix(std::move(prefix), false, true); }
checker<std::string> HasSuffix(std::string suffix) { return Affix(std::move(suffix), true, false); }
checker<std::string> HasSuffixFold(std::string suffix) { return Affix(std::move(suffix), true, true); }

checker<std::string> Matches(std::string pattern) {
  // The pattern is compiled once, at construction, where std::regex throws if it is invalid. The
  // shared_ptr lets copies of the checker share it. regex_search matches anywhere in the value
  // unless the pattern anchors itself.
  auto re = std::make_shared<const std::regex>(pattern, std::regex::ECMAScript);
  checker<std::string> c([re, pattern](const std::string& v) {
    if (std::regex_search(v, *re)) return Pass<std::string>();
    return Fail<std::string>("'%[2]s' does not match '%[3]s'", v, pattern);
  });
  c.WithHelp("matches regular expression: %s", pattern);
  return c;
}

checker<std::string> ConsistsOf(std::string chars) {
  std::vector<std::string> set;
  // The allowed set is split with the same Characters function, so a multi-byte character matches
  // only as a whole.
  for (const std::string_view ch : Characters(chars)) set.emplace_back(ch);
  return Class(
      [set](std::string_view ch) {
        for (const auto& s : set)
          if (s == ch) return true;
        return false;
      },
      "consists of these characters: %s", chars);
}

checker<std::string> Uppercase() {
  return Class([](std::string_view ch) { return Ascii(ch, IsUpper); }, "consists of uppercase English letters");
}
checker<std::string> Lowercase() {
  return Class([](std::string_view ch) { return Ascii(ch, IsLower); }, "consists of lowercase English letters");
}
checker<std::string> Letters() {
  return Class([](std::string_view ch) { return Ascii(ch, IsLetter); }, "consists of English letters");
}
checker<std::string> LettersDigits() {
  return Class([](std::string_view ch) { return Ascii(ch, IsAlnum); }, "consists of English letters or digits");
}
checker<std::string> Digits() {
  return Class([](std::string_view ch) { return Ascii(ch, IsDigit); }, "consists of digits 0-9");
}
checker<std::string> HexDigits() {
  return Class([](std::string_view ch) { return Ascii(ch, IsHex); }, "consists of hexadecimal digits 0-9 and A-F");
}

}  // namespace vusk::param
