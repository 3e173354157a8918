/*
 * Turns raw text into the cleaned lines that log records store, and formats the fixed kinds of
 * values that stringify relies on. clean walks its input once. ASCII bytes go through a small set
 * of rules, and each other sequence goes to decode. decode rejects one byte at a time, so every
 * bad byte gets its own replacement. printable and ICU's white-space test then decide whether a
 * decoded code point is kept, made a space or dropped. strs and textValue build on clean, and
 * Ref::Render calls the per-type function chosen when the Ref was made.
 */
#include "qel/value.h"

#include <unicode/uchar.h>

#include <cmath>
#include <ctime>

namespace qel {
namespace {

// Written in place of each byte that does not start a valid sequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one UTF-8 sequence at the start of `s` (not empty). Returns the
// code point and its length, or -1 and 1 for an invalid byte: overlong
// forms, surrogates and values above U+10FFFF are invalid.
std::pair<char32_t, int> decode(std::string_view s) {
  // Lead bytes below 0xC2 are ASCII, continuation bytes or the overlong two-byte leads 0xC0 and
  // 0xC1, so all are rejected; clean only passes bytes of 0x80 and above.
  const auto b0 = static_cast<unsigned char>(s[0]);
  int len;
  char32_t cp;
  // Narrowing the second byte's range is what excludes overlong, surrogate and too-large forms: E0
  // needs A0..BF, ED 80..9F, F0 90..BF and F4 80..8F.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 < 0xC2) return {char32_t(-1), 1};
  if (b0 < 0xE0) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 < 0xF0) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 < 0xF5) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {char32_t(-1), 1};
  }
  // A sequence cut short rejects only its lead byte; the bytes after it are then rejected one by
  // one as continuation bytes, so "\xe4\xb8" gives two replacements.
  if (s.size() < std::size_t(len)) return {char32_t(-1), 1};
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[std::size_t(i)]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {char32_t(-1), 1};
    // Example: C3 A9 starts with cp 0x03, then (0x03 << 6) | 0x29 gives 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

// Letters, marks, numbers, punctuation and symbols pass; controls, format characters, separators,
// private-use, surrogate and unassigned code points fall to the default and are dropped.
bool printable(char32_t c) {
  switch (u_charType(UChar32(c))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION: case U_DASH_PUNCTUATION: case U_START_PUNCTUATION:
    case U_END_PUNCTUATION: case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string clean(std::string_view s) {
  // Only these four ASCII bytes are trimmed, and before any conversion, so a trailing U+00A0 still
  // becomes a space in the result.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (c >= 0x20 && c < 0x7F) {
        out += char(c);
      } else if (c == '\r') {
        out += '\n';
        // CR LF counts as one line end: "a\r\r\nb" gives "a\n\nb".
        if (i < s.size() && s[i] == '\n') ++i;
      } else if (c == '\n') {
        out += '\n';
      } else if (c == '\t' || c == '\v' || c == '\f') {
        out += ' ';
      }
      continue;
    }
    const auto [cp, len] = decode(s.substr(i));
    if (cp == char32_t(-1)) {
      out += kReplacement;
    } else if (u_isUWhiteSpace(UChar32(cp))) {
      out += ' ';
    } else if (printable(cp)) {
      out.append(s.substr(i, std::size_t(len)));
    }
    i += std::size_t(len);
  }
  return out;
}

// Empty input gives one empty line; each LF ends a line, so "a\n\nb" gives "a", "" and "b".
Lines strs(std::string_view s) {
  const std::string text = clean(s);
  Lines lines;
  std::size_t start = 0;
  for (;;) {
    const auto lf = text.find('\n', start);
    lines.emplace_back(text, start, lf == std::string::npos ? std::string::npos : lf - start);
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

Value textValue(std::string_view s) {
  Lines lines = strs(s);
  // "x\n" trims to one line and comes back as plain text, while "two\nlines " gives a two-element
  // list.
  if (lines.size() == 1) return std::move(lines[0]);
  return lines;
}

Value Ref::Render() const {
  // A null reference is answered here without calling render_.
  if (obj_ == nullptr) return std::string("<nil>");
  Value v;
  render_(obj_, v);
  return v;
}

ZonedTime LocalTime(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // tm_gmtoff is the zone's offset east of UTC at `when`, daylight saving included.
  localtime_r(&t, &tm);
  return {when, std::chrono::seconds(tm.tm_gmtoff)};
}

namespace detail {

// Zero-padded to `digits`: Hex16{0xff} has 4 digits and gives "00ff".
std::string hexText(std::uint64_t v, int digits) { return ozk::Sprintf("%0*x", digits, v); }

std::string hexDigits(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (auto c : b) {
    // High nibble first: byte 0x3c gives "3c".
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

std::string floatText(double v) { return ozk::ShortestFloat(v); }

std::string complexText(double re, double im) {
  std::string i = floatText(im);
  // The imaginary part always needs a sign between the two numbers: (1, 2) gives "(1+2i)", while a
  // negative part keeps its own minus.
  if (i[0] != '-' && i[0] != '+') i.insert(0, "+");
  return "(" + floatText(re) + i + "i)";
}

// 2006-01-02T15:04:05.999999999Z07:00: trailing zeros of the fraction go,
// and the point with them when the fraction is zero.
std::string timeText(std::chrono::system_clock::time_point when, std::chrono::seconds offset, bool zulu) {
  using namespace std::chrono;
  // Shifting the instant by the offset and formatting it as UTC gives the zone's wall clock; floor
  // keeps the fraction non-negative before 1970.
  const auto ns = duration_cast<nanoseconds>(when.time_since_epoch()) + offset;
  const auto secs = floor<seconds>(ns);
  auto frac = (ns - secs).count();
  const std::time_t t = secs.count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = ozk::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A fraction of 123000000 ns prints as nine digits and trims to ".123".
  if (frac != 0) {
    std::string digits = ozk::Sprintf("%09d", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  // The offset's text is left out; both callers in stringify set zulu only when the offset is
  // zero.
  if (zulu) return out + "Z";
  const auto off = offset.count();
  // For -90 min: off is -5400, a is 5400, hours 5400 / 3600 = 1, minutes 90 % 60 = 30, giving
  // "-01:30".
  const auto a = off < 0 ? -off : off;
  return out + ozk::Sprintf("%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

std::string addressText(const void* p) {
  if (p == nullptr) return "<nil>";
  return ozk::Sprintf("%p", p);
}

Value errorValue(const ozk::Err& err) {
  // An empty error shows "<nil>"; otherwise its text is cleaned and may split into several lines.
  if (!err) return std::string("<nil>");
  return textValue(err.Text());
}

}  // namespace detail
}  // namespace qel
