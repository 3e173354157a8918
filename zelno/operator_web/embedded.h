#pragma once

// The table the build generates from the operator page's files and the
// recording player from npm (see cmake/embed_resources.py).

#include <span>
#include <string_view>

namespace zelno::operator_web {

struct Entry {
  std::string_view path;
  std::string_view data;
};

// All embedded files, sorted by path.
std::span<const Entry> Embedded();

}  // namespace zelno::operator_web
