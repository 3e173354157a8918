/*
 * Keeps a private directory of files written atomically and read without following symbolic links.
 * The constructor creates the tree through MakeDirs and holds a descriptor on the directory. Read
 * and Write reach files relative to that descriptor, after CheckName rejects names that could
 * leave it. Write goes through a randomly named temporary file, which RemoveUnlessKept deletes if
 * any step fails.
 */
#include "certmgr/store.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ozk/ozk.h"

namespace certmgr {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// mkdir -p with every new directory of mode 0700; the error names the
// directory that failed, as in "mkdir /a/b: not a directory".
void MakeDirs(const std::string& dir) {
  // For "/t/file/certs" with /t/file a regular file, stat fails here, the recursion reaches
  // "/t/file", and that call throws "mkdir /t/file: not a directory".
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw ozk::SysError(ENOTDIR, "mkdir " + dir);
  }
  const auto slash = dir.find_last_of('/');
  // slash > 0 stops before the root: the parent of "/a" would be the empty string.
  if (slash != std::string::npos && slash > 0) MakeDirs(dir.substr(0, slash));
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    const int err = errno;
    // Made by someone else in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw ozk::SysError(err, "mkdir " + dir);
  }
}

void CheckName(const std::string& name) {
  ozk::Assert(!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..",
              "cert store: invalid file name %q", name);
}

// The random suffix keeps Write's O_EXCL create from colliding with another writer's temporary
// file.
std::string TempName(const std::string& name) {
  unsigned char r[8];
  ozk::Assert(RAND_bytes(r, sizeof r) == 1, "cert store: no random bytes");
  return ozk::Sprintf(".%s.tmp-%x", name, std::string_view(reinterpret_cast<const char*>(r), sizeof r));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // close() reports late write errors of some file systems.
  void Close(std::string_view what) {
    // fd_ is cleared first so the destructor never closes the number again, even when Sys throws.
    const int fd = fd_;
    fd_ = -1;
    ozk::Sys(::close(fd), what);
  }

 private:
  int fd_;
};

// Removes a temporary file unless it was renamed into place.
struct RemoveUnlessKept {
  int dir;
  const std::string& name;
  bool keep = false;
  ~RemoveUnlessKept() {
    if (!keep) ::unlinkat(dir, name.c_str(), 0);
  }
};

}  // namespace

FileStore::FileStore(const std::string& dir) : dir_(dir) {
  MakeDirs(dir);
  fd_ = ozk::Sys(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "open " + dir);
  struct stat st {};
  // A throwing constructor skips the destructor, so the descriptor is closed here, after errno has
  // been saved.
  if (::fstat(fd_, &st) != 0 || ((st.st_mode & 07777) != kDirMode && ::fchmod(fd_, kDirMode) != 0)) {
    const int err = errno;
    ::close(fd_);
    throw ozk::SysError(err, "chmod " + dir);
  }
}

FileStore::~FileStore() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> FileStore::Read(const std::string& name) const {
  CheckName(name);
  const std::string path = dir_ + "/" + name;
  // Only a missing file yields nullopt; a symbolic link fails to open, and Sys throws for it like
  // any other error.
  const int raw = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0 && errno == ENOENT) return std::nullopt;
  Fd fd(ozk::Sys(raw, "open " + path));
  struct stat st {};
  ozk::Sys(::fstat(fd.get(), &st), "stat " + path);
  ozk::Assert(S_ISREG(st.st_mode), "open %s: not a regular file", path);
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    ozk::Sys(n, "read " + path);
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

void FileStore::Write(const std::string& name, std::string_view data) const {
  CheckName(name);
  const std::string path = dir_ + "/" + name;
  const std::string tmp = TempName(name);
  Fd fd(ozk::Sys(::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode),
                 "create " + dir_ + "/" + tmp));
  RemoveUnlessKept guard{fd_, tmp};
  for (std::size_t off = 0; off < data.size();) {
    const ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ozk::Sys(n, "write " + path);
    off += static_cast<std::size_t>(n);
  }
  // Syncing before the rename keeps a crash from leaving the name on partial data; syncing the
  // directory afterwards makes the rename durable.
  ozk::Sys(::fsync(fd.get()), "sync " + path);
  fd.Close("close " + path);
  // renameat replaces a symbolic link that holds the name rather than following it.
  ozk::Sys(::renameat(fd_, tmp.c_str(), fd_, name.c_str()), "rename " + path);
  guard.keep = true;
  ozk::Sys(::fsync(fd_), "sync " + dir_);
}

}  // namespace certmgr
