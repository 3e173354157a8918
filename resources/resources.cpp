#include "resources/resources.h"

#include <algorithm>
#include <string>

#include "resources/embedded.h"

namespace resources {
namespace {

// The first entry whose path is not less than `path`.
const detail::Entry* LowerBound(std::string_view path) {
  const auto entries = detail::Embedded();
  return std::lower_bound(entries.data(), entries.data() + entries.size(), path,
                          [](const detail::Entry& e, std::string_view p) { return e.path < p; });
}

const detail::Entry* End() {
  const auto entries = detail::Embedded();
  return entries.data() + entries.size();
}

}  // namespace

std::optional<std::string_view> Read(std::string_view path) {
  const auto* it = LowerBound(path);
  if (it != End() && it->path == path) {
    return it->data;
  }
  return std::nullopt;
}

Kind Stat(std::string_view path) {
  if (Read(path)) {
    return Kind::File;
  }
  if (path.empty() || path.back() == '/') {
    return Kind::None;
  }
  // A directory exists only through the files below it; in sorted order
  // the first of them follows "<path>/" directly.
  const std::string prefix = std::string(path) + '/';
  const auto* it = LowerBound(prefix);
  if (it != End() && it->path.starts_with(prefix)) {
    return Kind::Dir;
  }
  return Kind::None;
}

}  // namespace resources
