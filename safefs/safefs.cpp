#include "safefs/safefs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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

}  // namespace safefs
