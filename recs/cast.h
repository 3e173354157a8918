// Recordings as asciicast v2, the format asciinema and its web player read:
// a header line, then one [seconds, "o", text] line per timing step.
#pragma once

#include <functional>
#include <string_view>

#include "recs/catalog.h"

namespace recs {

// Writes the recording through `out` in pieces. Output bytes that are not
// UTF-8 become U+FFFD; a character split between two steps goes out whole
// with the later one. A damaged timing file raises "<path>.timing: line N:
// ..." before anything is written.
void WriteCast(RecordingReader& rec, const std::function<void(std::string_view)>& out);

}  // namespace recs
