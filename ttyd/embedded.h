#pragma once

// The table the build generates from the files of web/ and the browser
// terminal's npm packages (see cmake/embed_resources.py).

#include <span>
#include <string_view>

namespace ttyd::detail {

struct Entry {
  std::string_view path;
  std::string_view data;
};

// All embedded files, sorted by path.
std::span<const Entry> Embedded();

}  // namespace ttyd::detail
