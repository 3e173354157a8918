// Reading the trail's files back, plain or compressed, line by line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace audit {

// Calls `each` with every line of the file at `path` (gzip-compressed or
// not) without its newline, and whether the newline was there (only the
// last line can lack it). Raises when the file cannot be opened or read.
void ForEachLine(const std::string& path, const std::function<void(std::string_view line, bool complete)>& each);

}  // namespace audit
