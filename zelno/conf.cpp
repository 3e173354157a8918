#include "zelno/conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ozk/ozk.h"
#include "zelno/utils.h"

namespace zelno {
namespace fs = std::filesystem;

config& Config() {
  static config c;
  return c;
}

std::string settleConfigPath(const std::string& path) {
  fs::path p = path;
  if (p.empty() || !p.is_absolute()) {
    std::error_code ec;
    p = fs::absolute(p, ec);
    ozk::Assert(ec, "abs " + path);
  }
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    // Go-style join: the given path, relative or not, goes under the
    // executable's directory.
    p = joinPath(fs::path(self()).parent_path().string(), path);
  }
  return p.string();
}

ozk::Err loadConfig(const std::string& path) {
  ozk::SetLogWriter(nullptr);
  return ozk::Catch([&] {
    const std::string file = settleConfigPath(path);
    const int fd = ozk::Sys(::open(file.c_str(), O_RDONLY | O_CLOEXEC), "open " + file);
    ::close(fd);
    Config().file = file;
  });
}

}  // namespace zelno
