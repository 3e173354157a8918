#pragma once

// The web resources built into the executable: home.html, css/, js/, img/ and
// the browser's MD5 library, each under the path "resources/<file>", e.g.
// "resources/js/index.js". Paths are exact: slash-separated, no "." or ".."
// segments, no trailing slash.

#include <optional>
#include <string_view>

namespace resources {

enum class Kind { None, File, Dir };

// The bytes of the file at `path`, or nothing for a directory or a missing
// path. The view stays valid for the life of the program.
std::optional<std::string_view> Read(std::string_view path);

// Whether `path` names a file, a directory ("resources", "resources/css") or
// nothing.
Kind Stat(std::string_view path);

}  // namespace resources
