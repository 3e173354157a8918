// The configuration file.
#pragma once

#include <string>

#include "ozk/error.h"

namespace zelno {

// The process-wide configuration record; written once by loadConfig before
// any other thread starts, read-only afterwards.
struct config {
  std::string file;  // path of the configuration file actually read
};

config& Config();

// Reads the configuration file at `path` into Config().
ozk::Err loadConfig(const std::string& path);

// The path loadConfig reads for `path`: made absolute against the current
// directory; when that is not a readable file, the same name beside the
// executable.
std::string settleConfigPath(const std::string& path);

}  // namespace zelno
