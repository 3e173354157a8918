#pragma once

// The table the build generates from the resource files (see
// cmake/embed_resources.py). Only the lookup functions use it.

#include <span>
#include <string_view>

namespace resources::detail {

struct Entry {
  std::string_view path;
  std::string_view data;
};

// All embedded files, sorted by path.
std::span<const Entry> Embedded();

}  // namespace resources::detail
