// Opening files under a directory that a less trusted user owns: no symbolic
// link on the way is followed, so a link planted by that user cannot send a
// root read or write elsewhere.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace safefs {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens `rel` (a relative path of plain names, no "." or "..") below the
// directory `root` with `flags`, refusing symbolic links in every component.
// Returns the descriptor, or -1 with errno set (ELOOP for a link, ENOTDIR,
// ENOENT, EINVAL for an unclean path); `root` itself may not be a link
// either. O_CREAT creates only the last component.
UniqueFd OpenBeneath(const std::string& root, std::string_view rel, int flags, mode_t mode = 0644);

// Opens the directory `rel` below `root` like OpenBeneath, creating the
// missing ones with `mode` (whatever the umask); those it creates are given
// to `uid` and `gid` unless uid is -1. Returns -1 with errno set on failure.
UniqueFd MakeDirsBeneath(const std::string& root, std::string_view rel, mode_t mode, uid_t uid = uid_t(-1),
                         gid_t gid = gid_t(-1));

// The entry names of the directory open as `dir` (which stays open), "."
// and ".." left out, in the system's order; failures raise with `what`
// naming the directory.
std::vector<std::string> ListDir(int dir, const std::string& what);

// The same with each entry's type as the directory tells it (DT_REG,
// DT_DIR, ...; DT_UNKNOWN where the file system does not), which spares a
// stat per entry where only the type is wanted.
struct DirEntry {
  std::string name;
  unsigned char type;
};
std::vector<DirEntry> ListDirEntries(int dir, const std::string& what);

// Writes all of `data`, going on after short writes and interruptions;
// a failure raises "write <what>: <reason>".
void WriteAll(int fd, std::string_view data, const std::string& what);
// The same at `offset` (pwrite), leaving the file offset as it is.
void WriteAllAt(int fd, std::string_view data, std::int64_t offset, const std::string& what);

}  // namespace safefs
