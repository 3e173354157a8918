#include "zelno/janitors.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "ozk/ozk.h"
#include "safefs/safefs.h"
#include "zelno/conf.h"
#include "zelno/utils.h"

namespace zelno {

namespace {

using safefs::UniqueFd;

// The sorted entry names of a directory given by descriptor, which stays
// open. The session-log tree belongs to the service user, so everything here
// works relative to descriptors and never follows a symbolic link.
std::vector<std::string> entries(int dir, const std::string& path) {
  std::vector<std::string> names = safefs::ListDir(dir, path);
  std::sort(names.begin(), names.end());
  return names;
}

UniqueFd openDirAt(int parent, const std::string& name, const std::string& path) {
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw ozk::SysError(errno, "open " + path);
  return fd;
}

struct stat statAt(int parent, const std::string& name, const std::string& path) {
  struct stat st{};
  ozk::Sys(::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), "lstat " + path);
  return st;
}

// Removes `name` in `parent` with everything below it.
void removeAllAt(int parent, const std::string& name, const std::string& path) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM) throw ozk::SysError(errno, "remove " + path);
  const UniqueFd dir = openDirAt(parent, name, path);
  for (const auto& e : entries(dir.get(), path)) removeAllAt(dir.get(), e, path + "/" + e);
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    throw ozk::SysError(errno, "remove " + path);
}

// ---- archives ----

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;
using EntryPtr = std::unique_ptr<archive_entry, void (*)(archive_entry*)>;

void check(archive* a, int rc, const std::string& what) {
  if (rc < ARCHIVE_WARN) ozk::Raise(ozk::Sprintf("%s: %s", what, archive_error_string(a) ? archive_error_string(a) : "failed"));
}

void writeData(archive* a, const char* data, std::size_t n, const std::string& what) {
  while (n > 0) {
    const la_ssize_t w = archive_write_data(a, data, n);
    if (w < 0) check(a, int(w), what);
    if (w <= 0) ozk::Raise(what + ": short write");
    data += w;
    n -= std::size_t(w);
  }
}

// Writes one regular file: its header from the open file's status, under
// `rel`, then its contents.
void addFile(archive* a, int parent, const std::string& name, const std::string& rel, const std::string& path) {
  const UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw ozk::SysError(errno, "open " + path);
  struct stat st{};
  ozk::Sys(::fstat(fd.get(), &st), "stat " + path);
  if (!S_ISREG(st.st_mode)) ozk::Raise(path + ": not a regular file");
  const EntryPtr entry(archive_entry_new(), archive_entry_free);
  archive_entry_copy_stat(entry.get(), &st);
  archive_entry_set_pathname(entry.get(), rel.c_str());
  check(a, archive_write_header(a, entry.get()), "write header " + rel);
  char buf[64 << 10];
  for (std::int64_t left = st.st_size; left > 0;) {
    const ssize_t n = ::read(fd.get(), buf, std::size_t(std::min<std::int64_t>(left, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ozk::SysError(errno, "read " + path);
    if (n == 0) break;  // shrunk meanwhile: the archive pads the entry
    writeData(a, buf, std::size_t(n), "write " + rel);
    left -= n;
  }
  check(a, archive_write_finish_entry(a), "write " + rel);
}

// Walks below a directory depth first in name order, archiving every file
// under its path relative to the session-log root.
void addTree(archive* a, int dir, const std::string& rel, const std::string& path, std::set<std::string>& written) {
  for (const auto& name : entries(dir, path)) {
    const std::string childRel = rel + "/" + name, childPath = path + "/" + name;
    if (S_ISDIR(statAt(dir, name, childPath).st_mode)) {
      addTree(a, openDirAt(dir, name, childPath).get(), childRel, childPath, written);
    } else {
      addFile(a, dir, name, childRel, childPath);
      written.insert(childRel);
    }
  }
}

// Carries the entries of an earlier archive of the month over, except those
// written anew: files packed by a pass whose removal of the month failed
// half-way are not lost when the month is packed again.
void carryOver(archive* out, const std::string& earlier, const std::set<std::string>& written) {
  const ArchivePtr in(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  check(in.get(), archive_read_open_filename(in.get(), earlier.c_str(), 64 << 10), "open " + earlier);
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) return;
    check(in.get(), rc, "read " + earlier);
    const char* name = archive_entry_pathname(entry);
    if (name != nullptr && written.contains(name)) continue;
    check(out, archive_write_header(out, entry), "write header " + std::string(name ? name : ""));
    char buf[64 << 10];
    for (;;) {
      const la_ssize_t n = archive_read_data(in.get(), buf, sizeof buf);
      if (n < 0) check(in.get(), int(n), "read " + earlier);
      if (n <= 0) break;
      writeData(out, buf, std::size_t(n), "write " + earlier);
    }
    check(out, archive_write_finish_entry(out), "write " + earlier);
  }
}

// Packs the month `rel` ("2026/07") of the tree into root/202607.tar.gz and
// removes it. The archive is written under a hidden name and renamed when
// complete, so a failure leaves neither a partial archive nor a damaged
// earlier one, and the month is removed only after that.
void archiveMonth(int root, const std::string& rootPath, const std::string& year, const std::string& month) {
  const std::string rel = year + "/" + month;
  const std::string name = year + month + ".tar.gz";
  const std::string tmp = "." + name + ".tmp";
  const std::string path = rootPath + "/" + name, tmpPath = rootPath + "/" + tmp;

  const UniqueFd yearDir = openDirAt(root, year, rootPath + "/" + year);
  UniqueFd file(::openat(root, tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (!file) throw ozk::SysError(errno, "open " + tmpPath);
  try {
    const ArchivePtr a(archive_write_new(), archive_write_free);
    check(a.get(), archive_write_add_filter_gzip(a.get()), "gzip " + tmpPath);
    check(a.get(), archive_write_set_format_pax_restricted(a.get()), "tar " + tmpPath);
    check(a.get(), archive_write_open_fd(a.get(), file.get()), "open " + tmpPath);
    std::set<std::string> written;
    const std::string monthPath = rootPath + "/" + rel;
    if (S_ISDIR(statAt(yearDir.get(), month, monthPath).st_mode)) {
      addTree(a.get(), openDirAt(yearDir.get(), month, monthPath).get(), rel, monthPath, written);
    } else {
      addFile(a.get(), yearDir.get(), month, rel, monthPath);
      written.insert(rel);
    }
    struct stat earlier{};
    if (::fstatat(root, name.c_str(), &earlier, AT_SYMLINK_NOFOLLOW) == 0) carryOver(a.get(), path, written);
    else if (errno != ENOENT) throw ozk::SysError(errno, "lstat " + path);
    // Closing the tar writer ends the archive and the gzip stream.
    check(a.get(), archive_write_close(a.get()), "close " + tmpPath);
    ozk::Sys(::fsync(file.get()), "sync " + tmpPath);
    ozk::Sys(::close(file.release()), "close " + tmpPath);
    ozk::Sys(::renameat(root, tmp.c_str(), root, name.c_str()), "rename " + tmpPath);
  } catch (...) {
    ::unlinkat(root, tmp.c_str(), 0);
    throw;
  }
  ozk::Sys(::fsync(root), "sync " + rootPath);
  removeAllAt(yearDir.get(), month, rootPath + "/" + rel);
}

std::chrono::nanoseconds sinceEpoch(const struct timespec& ts) {
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Whether `name` in `parent`, or anything below it, was modified after
// `since`. A drawer's directory keeps the time it was made while uploads
// rewrite its record and add files; a queue directory gains chunks. What
// vanishes during the walk (a chunk merged, a record replaced) was in use.
bool changedSince(int parent, const std::string& name, const std::string& path, std::chrono::nanoseconds since) {
  struct stat st{};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    throw ozk::SysError(errno, "lstat " + path);
  }
  if (sinceEpoch(st.st_mtim) >= since) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  const UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir && errno == ENOENT) return true;
  if (!dir) throw ozk::SysError(errno, "open " + path);
  for (const auto& e : entries(dir.get(), path))
    if (changedSince(dir.get(), e, path + "/" + e, since)) return true;
  return false;
}

}  // namespace

void cleanDir(const std::string& dir, std::chrono::seconds maxAge, const std::vector<std::string>& skip) {
  ozk::CatchLog([&] {
    const UniqueFd d = openDirAt(AT_FDCWD, dir, dir);
    const auto since = std::chrono::system_clock::now().time_since_epoch() - maxAge;
    for (const auto& name : entries(d.get(), dir)) {
      if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
      const std::string path = dir + "/" + name;
      if (!changedSince(d.get(), name, path, since)) removeAllAt(d.get(), name, path);
    }
  });
}

std::string archiveCutoff(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  int year = local.tm_year + 1900, month = local.tm_mon + 1 - 2;
  if (month < 1) {
    month += 12;
    --year;
  }
  return ozk::Sprintf("%04d/%02d", year, month);
}

void archiveSessionLogs(const std::string& root, std::chrono::system_clock::time_point now) {
  ozk::CatchLog([&] {
    const std::string cutoff = archiveCutoff(now);
    const UniqueFd r = openDirAt(AT_FDCWD, root, root);
    for (const auto& year : entries(r.get(), root)) {
      // Only directories have months below them; archives and other files
      // in the root have none.
      if (!S_ISDIR(statAt(r.get(), year, root + "/" + year).st_mode)) continue;
      for (const auto& month : entries(openDirAt(r.get(), year, root + "/" + year).get(), root + "/" + year)) {
        if (year + "/" + month > cutoff) continue;
        // A month that fails stays for the next pass; the others go on.
        ozk::CatchLog([&] { archiveMonth(r.get(), root, year, month); });
      }
    }
  });
}

void cleanUploads(const std::string& queue, const std::string& store, std::chrono::seconds maxAge) {
  // In the default layout the queue lies in the store; only its own pass
  // looks into it. The names are compared clean: "/x/upload/" is the
  // parent of "/x/upload/queue".
  std::vector<std::string> skip;
  const std::filesystem::path q = cleanPath(queue);
  if (q.parent_path() == cleanPath(store)) skip.push_back(q.filename().string());
  cleanDir(queue, maxAge);
  cleanDir(store, maxAge, skip);
}

void startJanitors() {
  const config& c = Config();
  if (c.Upload) {
    std::thread([queue = c.Upload->Queue, store = c.Upload->Store, maxAge = std::chrono::seconds(c.CleanUp)] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(300));
        cleanUploads(queue, store, maxAge);
      }
    }).detach();
  }
  std::thread([root = joinPath(c.Logging.Path, "sessions")] {
    for (;;) {
      archiveSessionLogs(root, std::chrono::system_clock::now());
      std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }).detach();
}

}  // namespace zelno
