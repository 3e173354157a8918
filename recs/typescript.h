// The terminal output file `script` writes: a first line
//   Script started on 2026-09-07 14:30:05+08:00 [COMMAND="..." TERM="..." ... COLUMNS="120" LINES="40"]
// then the output bytes its timing file counts, and when the command ends
// a last line "Script done on ...".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace recs {

struct TypescriptHead {
  std::size_t Length = 0;  // bytes of the first line with its newline; 0 without one
  int Columns = 0;         // the terminal's size when known, else 0
  int Lines = 0;
  std::optional<std::int64_t> Started;  // Unix time of the start
};

// Reads the first line out of the file's first bytes (a missing or foreign
// first line gives Length 0: the output starts at once).
TypescriptHead ParseTypescriptHead(std::string_view first);

// The largest first line ParseTypescriptHead looks for.
inline constexpr std::size_t kMaxHeadLength = 8192;

// Where the last line "Script done on ..." starts in `tail`, the file's last
// bytes; npos when the recording has none (yet).
std::size_t FindTypescriptEnd(std::string_view tail);

// Bytes of the file's end that FindTypescriptEnd needs to see.
inline constexpr std::size_t kMaxEndLength = 1024;

}  // namespace recs
