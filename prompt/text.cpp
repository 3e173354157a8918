/*
 * Converts between UTF-8 bytes and one char32_t per character, and measures and renders characters
 * for a terminal. Decode checks each sequence with SequenceLength and IsContinuation. A byte that
 * does not begin a complete, valid sequence becomes a single escape character through EscapeByte,
 * and Append in Encode turns that character back into the same byte. Width and Shown both treat
 * escaped bytes and control characters as one replacement cell.
 */
#include "prompt/text.h"

#include <cwchar>
#include <locale.h>

namespace prompt::text {
namespace {

constexpr char32_t kEscapeBase = 0xDC00;
constexpr char32_t kReplacement = 0xFFFD;

// EscapeByte produces exactly this range for bytes 0x80..0xFF. Decode cannot produce it from a
// valid sequence, because a lead byte of 0xED only accepts second bytes that keep clear of
// surrogates.
bool IsEscaped(char32_t c) { return c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF; }

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

void Append(std::string& out, char32_t c) {
  // An escaped character goes back out as its original single byte, so U+DCFF is written as 0xFF.
  if (IsEscaped(c)) {
    out.push_back(static_cast<char>(c - kEscapeBase));
  } else if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // For example, U+00E9 becomes 0xC3 0xA9: 0xE9 >> 6 is 3, and 0xE9 & 0x3F is 0x29.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::size_t SequenceLength(std::uint8_t lead) {
  // 0xC0, 0xC1, bytes above 0xF4, and the continuation bytes 0x80..0xBF return 0, so Decode
  // escapes them.
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool IsContinuation(std::uint8_t lead, std::size_t index, std::uint8_t b) {
  if (index == 1) {
    // The second byte carries the limits against overlong forms, surrogates
    // and code points above U+10FFFF.
    switch (lead) {
      case 0xE0: return b >= 0xA0 && b <= 0xBF;
      case 0xED: return b >= 0x80 && b <= 0x9F;
      case 0xF0: return b >= 0x90 && b <= 0xBF;
      case 0xF4: return b >= 0x80 && b <= 0x8F;
      default: break;
    }
  }
  // The third and fourth bytes, and the second byte of other leads, may be any continuation byte.
  return b >= 0x80 && b <= 0xBF;
}

char32_t EscapeByte(std::uint8_t b) { return b < 0x80 ? b : kEscapeBase + b; }

std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<std::uint8_t>(s[i]);
    const std::size_t n = SequenceLength(lead);
    // A sequence cut short by the end of input fails here. Only its lead byte is consumed, so each
    // following byte is checked again on its own. For example, a trailing "\xE2\x82" decodes to
    // U+DCE2 and then U+DC82.
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = IsContinuation(lead, k, static_cast<std::uint8_t>(s[i + k]));
    if (!ok) {
      out.push_back(EscapeByte(lead));
      ++i;
      continue;
    }
    // The mask keeps the lead's payload bits: 0x1F for 2 bytes, 0x0F for 3, and 0x07 for 4. For
    // 0xC3 0xA9, this gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = n == 1 ? lead : lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

std::string Encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) Append(out, c);
  return out;
}

int Width(char32_t c) {
  // This includes the controls below 0x20, which Shown draws as a single U+FFFD.
  if (c < 0x7F || IsEscaped(c) || IsControl(c)) return 1;
  // wcwidth follows the thread's LC_CTYPE; C.UTF-8 is built into glibc and
  // gives the current Unicode widths whatever locale the program runs in.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  // If the locale cannot be created, every non-ASCII character counts as one cell.
  if (utf8 == locale_t(0)) return 1;
  // The locale is switched for this thread only, and the old one is restored straight after the
  // call.
  const locale_t old = uselocale(utf8);
  const int w = wcwidth(static_cast<wchar_t>(c));
  uselocale(old);
  // wcwidth returns -1 for non-printable characters; these still take one cell.
  return w < 0 ? 1 : w;
}

int Width(std::u32string_view s) {
  int w = 0;
  for (char32_t c : s) w += Width(c);
  return w;
}

std::string Shown(char32_t c) {
  std::string out;
  Append(out, IsEscaped(c) || IsControl(c) ? kReplacement : c);
  return out;
}

}  // namespace prompt::text
