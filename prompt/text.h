// Text as the editor holds it: one char32_t per character. Bytes that are not
// valid UTF-8 are kept as U+DC80..U+DCFF (one per byte, as "surrogateescape"
// does), so that any input survives editing and comes back byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace prompt::text {

// The length of the UTF-8 sequence that `lead` starts, or 0 when `lead`
// cannot start one.
std::size_t SequenceLength(std::uint8_t lead);
// Whether `b` may follow `lead` at position `index` (1..3) of its sequence.
bool IsContinuation(std::uint8_t lead, std::size_t index, std::uint8_t b);

// The character for a single byte that is not valid UTF-8.
char32_t EscapeByte(std::uint8_t b);

std::u32string Decode(std::string_view s);
std::string Encode(std::u32string_view s);

// Terminal cells a character takes when shown: 2 for East Asian wide
// characters, 0 for combining marks, 1 otherwise. Control characters and
// escaped bytes are shown as U+FFFD and count as 1.
int Width(char32_t c);
int Width(std::u32string_view s);

// UTF-8 for showing `c` on a terminal: control characters and escaped bytes
// become U+FFFD so that no text can smuggle escape sequences onto the screen.
std::string Shown(char32_t c);

}  // namespace prompt::text
