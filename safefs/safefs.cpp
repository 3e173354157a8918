#include "safefs/safefs.h"

#include <dirent.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "ozk/error.h"

namespace safefs {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// The names of a relative path; false (errno EINVAL) for "." or "..".
bool splitClean(std::string_view rel, std::vector<std::string>& parts) {
  for (std::size_t i = 0; i < rel.size();) {
    const auto slash = rel.find('/', i);
    const auto part = rel.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (part == "." || part == "..") {
      errno = EINVAL;
      return false;
    }
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return true;
}

// Opens the cleaned path `parts` below `dir` in one call that follows no
// link on the way. Returns -1 with errno ENOSYS where the kernel has no
// openat2, and with ELOOP for a link, which the walk below tells apart more
// precisely (a link to a directory in the middle is "not a directory").
int OpenNoLinks(int dir, const std::vector<std::string>& parts, int flags, mode_t mode) {
  std::string rel;
  for (const auto& p : parts) {
    if (!rel.empty()) rel += '/';
    rel += p;
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  // O_TMPFILE carries the bits of O_DIRECTORY: only the whole of it counts.
  how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
}

// The root itself is opened without following a link either: the roots an
// operator configures are resolved at start, so a link found here now was
// planted since.
int OpenRoot(const std::string& root) { return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

}  // namespace

UniqueFd OpenBeneath(const std::string& root, std::string_view rel, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (!splitClean(rel, parts)) return UniqueFd();
  UniqueFd dir(OpenRoot(root));
  if (!dir) return dir;
  if (parts.empty()) return (flags & O_DIRECTORY) ? std::move(dir) : (errno = EISDIR, UniqueFd());
  const int fd = OpenNoLinks(dir.get(), parts, flags, mode);
  if (fd >= 0 || (errno != ENOSYS && errno != ELOOP)) return UniqueFd(fd);
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    UniqueFd next(::openat(dir.get(), parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return next;
    dir = std::move(next);
  }
  return UniqueFd(::openat(dir.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

UniqueFd MakeDirsBeneath(const std::string& root, std::string_view rel, mode_t mode, uid_t uid, gid_t gid) {
  std::vector<std::string> parts;
  if (!splitClean(rel, parts)) return UniqueFd();
  UniqueFd dir(OpenRoot(root));
  for (const std::string& part : parts) {
    if (!dir) break;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(dir.get(), part.c_str(), kFlags));
    if (!next && errno == ENOENT) {
      const bool made = ::mkdirat(dir.get(), part.c_str(), mode) == 0;
      if (!made && errno != EEXIST) return UniqueFd();
      next.reset(::openat(dir.get(), part.c_str(), kFlags));
      if (next && made && ::fchmod(next.get(), mode) != 0) return UniqueFd();
      if (next && made && uid != uid_t(-1) && ::fchown(next.get(), uid, gid) != 0) return UniqueFd();
    }
    dir = std::move(next);
  }
  return dir;
}

namespace {

template <class Take>
void EachEntry(int dir, const std::string& what, Take take) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw ozk::SysError(errno, "open " + what);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    throw ozk::SysError(err, "open " + what);
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") take(n, e->d_type);
    errno = 0;
  }
  if (errno != 0) throw ozk::SysError(errno, "readdir " + what);
}

}  // namespace

std::vector<std::string> ListDir(int dir, const std::string& what) {
  std::vector<std::string> names;
  EachEntry(dir, what, [&](std::string_view n, unsigned char) { names.emplace_back(n); });
  return names;
}

std::vector<DirEntry> ListDirEntries(int dir, const std::string& what) {
  std::vector<DirEntry> entries;
  EachEntry(dir, what, [&](std::string_view n, unsigned char type) { entries.push_back({std::string(n), type}); });
  return entries;
}

namespace {

// Writes all of `data` with `write_some`, which returns what write(2) does.
template <class WriteSome>
void WriteEvery(std::string_view data, const std::string& what, WriteSome write_some) {
  while (!data.empty()) {
    const ssize_t n = write_some(data);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ozk::SysError(errno, "write " + what);
    data.remove_prefix(std::size_t(n));
  }
}

}  // namespace

void WriteAll(int fd, std::string_view data, const std::string& what) {
  WriteEvery(data, what, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

void WriteAllAt(int fd, std::string_view data, std::int64_t offset, const std::string& what) {
  WriteEvery(data, what, [fd, &offset](std::string_view rest) {
    const ssize_t n = ::pwrite(fd, rest.data(), rest.size(), offset);
    if (n > 0) offset += n;
    return n;
  });
}

}  // namespace safefs
