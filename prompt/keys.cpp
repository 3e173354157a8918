#include "prompt/keys.h"

#include <string>

#include "prompt/text.h"

namespace prompt {
namespace {

using term::ByteReader;

// How long a lone ESC waits for the rest of a sequence before it counts as
// the Escape key; the bytes of one sequence arrive together.
constexpr int kEscapeWaitMs = 50;
// Within a sequence already begun, a slow link may still split it.
constexpr int kSequenceWaitMs = 200;
constexpr std::size_t kMaxParams = 32;

KeyPress K(Key k) { return {k, 0}; }

// xterm's modifier parameter: 1 + (1 shift, 2 alt, 4 ctrl).
bool WordModifier(int mod) { return mod > 1 && ((mod - 1) & 6) != 0; }

KeyPress Csi(ByteReader& in) {
  std::string params;
  int final = 0;
  for (;;) {
    const int b = in.Next(kSequenceWaitMs, false);
    if (b < 0) return K(Key::Ignored);
    if (b >= 0x40 && b <= 0x7E) {
      final = b;
      break;
    }
    if (b < 0x20 || b > 0x3F) {
      // Not part of a sequence: let it be read as a key of its own.
      in.Unread(static_cast<std::uint8_t>(b));
      return K(Key::Ignored);
    }
    if (params.size() < kMaxParams) params.push_back(static_cast<char>(b));
  }
  // Private sequences (mouse reports and the like) start with < = > ?.
  if (!params.empty() && params[0] >= '<') return K(Key::Ignored);
  int nums[2] = {0, 0};
  std::size_t idx = 0;
  for (char c : params) {
    if (c == ';') {
      if (++idx == 2) break;
    } else if (c >= '0' && c <= '9' && nums[idx] < 10000) {
      nums[idx] = nums[idx] * 10 + (c - '0');
    }
  }
  const int mod = nums[1];
  switch (final) {
    case 'A': return K(Key::Up);
    case 'B': return K(Key::Down);
    case 'C': return K(WordModifier(mod) ? Key::WordRight : Key::Right);
    case 'D': return K(WordModifier(mod) ? Key::WordLeft : Key::Left);
    case 'H': return K(Key::Home);
    case 'F': return K(Key::End);
    case 'Z': return K(Key::BackTab);
    case '~':
      switch (nums[0]) {
        case 1:
        case 7: return K(Key::Home);
        case 4:
        case 8: return K(Key::End);
        case 3: return K(Key::Delete);
        default: return K(Key::Ignored);
      }
    default: return K(Key::Ignored);
  }
}

KeyPress Ss3(ByteReader& in) {
  switch (in.Next(kSequenceWaitMs, false)) {
    case 'A': return K(Key::Up);
    case 'B': return K(Key::Down);
    case 'C': return K(Key::Right);
    case 'D': return K(Key::Left);
    case 'H': return K(Key::Home);
    case 'F': return K(Key::End);
    default: return K(Key::Ignored);
  }
}

KeyPress Escape(ByteReader& in) {
  const int b = in.Next(kEscapeWaitMs, false);
  if (b < 0) return K(Key::Escape);
  switch (b) {
    case '[': return Csi(in);
    case 'O': return Ss3(in);
    // Alt with a letter, as readline has them.
    case 'b':
    case 'B': return K(Key::WordLeft);
    case 'f':
    case 'F': return K(Key::WordRight);
    case 'd':
    case 'D': return K(Key::DeleteWordForward);
    case 0x7F:
    case 0x08: return K(Key::DeleteWordBack);
    default: break;
  }
  if (b == 0x1B || b >= 0x80) {
    // ESC before another sequence or a character: the Escape key, then that.
    in.Unread(static_cast<std::uint8_t>(b));
    return K(Key::Escape);
  }
  return K(Key::Ignored);
}

KeyPress Utf8(ByteReader& in, std::uint8_t lead) {
  const std::size_t n = text::SequenceLength(lead);
  if (n == 0) return {Key::Char, text::EscapeByte(lead)};
  char32_t c = lead & (0x7F >> n);
  std::uint8_t seen[3];
  for (std::size_t k = 1; k < n; ++k) {
    const int b = in.Next(kSequenceWaitMs, false);
    if (b < 0 || !text::IsContinuation(lead, k, static_cast<std::uint8_t>(b))) {
      // The lead byte stands alone; what followed is read again on its own.
      if (b >= 0) in.Unread(static_cast<std::uint8_t>(b));
      for (std::size_t j = k; j-- > 1;) in.Unread(seen[j - 1]);
      return {Key::Char, text::EscapeByte(lead)};
    }
    seen[k - 1] = static_cast<std::uint8_t>(b);
    c = (c << 6) | (b & 0x3F);
  }
  return {Key::Char, c};
}

}  // namespace

KeyPress ReadKey(ByteReader& in) {
  const int b = in.Next(-1, true);
  if (b == ByteReader::kEnd) return K(Key::Closed);
  if (b == ByteReader::kWake) return K(Key::Resize);
  if (b < 0) return K(Key::Ignored);
  switch (b) {
    case 0x01: return K(Key::Home);         // Ctrl+A
    case 0x02: return K(Key::Left);         // Ctrl+B
    case 0x03: return K(Key::Interrupt);    // Ctrl+C
    case 0x04: return K(Key::EndOfInput);   // Ctrl+D
    case 0x05: return K(Key::End);          // Ctrl+E
    case 0x06: return K(Key::Right);        // Ctrl+F
    case 0x08:                              // Ctrl+H
    case 0x7F: return K(Key::Backspace);
    case 0x09: return K(Key::Tab);
    case 0x0A:
    case 0x0D: return K(Key::Enter);
    case 0x0B: return K(Key::KillToEnd);    // Ctrl+K
    case 0x0C: return K(Key::ClearScreen);  // Ctrl+L
    case 0x0E: return K(Key::Down);         // Ctrl+N
    case 0x10: return K(Key::Up);           // Ctrl+P
    case 0x15: return K(Key::KillToStart);  // Ctrl+U
    case 0x17: return K(Key::DeleteWordBack);  // Ctrl+W
    case 0x1B: return Escape(in);
    default: break;
  }
  if (b < 0x20) return K(Key::Ignored);
  if (b < 0x80) return {Key::Char, static_cast<char32_t>(b)};
  return Utf8(in, static_cast<std::uint8_t>(b));
}

}  // namespace prompt
