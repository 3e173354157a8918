#include "safefs/safefs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "ozk/error.h"

namespace safefs {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd OpenBeneath(const std::string& root, std::string_view rel, int flags, mode_t mode, bool make_dirs) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < rel.size();) {
    const auto slash = rel.find('/', i);
    const auto part = rel.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (part == "." || part == "..") {
      errno = EINVAL;
      return UniqueFd();
    }
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return dir;
  if (parts.empty()) return (flags & O_DIRECTORY) ? std::move(dir) : (errno = EISDIR, UniqueFd());
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    UniqueFd next(::openat(dir.get(), parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno == ENOENT && make_dirs) {
      if (::mkdirat(dir.get(), parts[k].c_str(), 0755) != 0 && errno != EEXIST) return UniqueFd();
      next.reset(::openat(dir.get(), parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next) return next;
    dir = std::move(next);
  }
  return UniqueFd(::openat(dir.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

std::vector<std::string> ListDir(int dir, const std::string& what) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw ozk::SysError(errno, "open " + what);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    throw ozk::SysError(err, "open " + what);
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  if (errno != 0) throw ozk::SysError(errno, "readdir " + what);
  return names;
}

}  // namespace safefs
