// Log files that are renamed with a time stamp once they reach a size, then
// compressed and pruned by a housekeeping thread.
//
// The directory may belong to a less trusted user while we write as root:
// sub-directories and files are opened relative to their parent without
// following symbolic links, and only regular files are written.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "qel/internal.h"
#include "qel/qel.h"
#include "qel/rotated.h"

namespace qel {
namespace {

constexpr std::int64_t kDefaultSplit = 10485760;
constexpr int kDefaultKeep = 10;
// How often an open log file is compared with what its path names now.
// Other processes (escorts) append to the same files and may rotate them.
constexpr auto kRecheck = std::chrono::seconds(1);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; the result of close(2).
  int reset() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

 private:
  int fd_ = -1;
};

ozk::Err sysErr(const std::string& what) { return ozk::SysError(errno, what); }

// The local time as YYYYMMDD_HHMMSS.
std::string localStamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Order of the rotated files of one log: time stamp, then the number that
// tells apart rotations within one second (none counts as 0). Byte order
// agrees up to 999 rotations in a second; this order holds beyond.
using RotationKey = std::pair<std::string, unsigned long>;

// The key of `name` when it is a rotated file of the log `leaf`:
// leaf.YYYYMMDD_HHMMSS, optionally _N, optionally .gz. Other files that
// begin with the log's name, such as the log leaf.sub, are not its own.
std::optional<RotationKey> rotatedKey(std::string_view name, std::string_view leaf) {
  if (name.size() <= leaf.size() + 1 || !name.starts_with(leaf) || name[leaf.size()] != '.') return std::nullopt;
  std::string_view rest = name.substr(leaf.size() + 1);
  if (rest.ends_with(".gz")) rest.remove_suffix(3);
  if (rest.size() < 15 || !allDigits(rest.substr(0, 8)) || rest[8] != '_' || !allDigits(rest.substr(9, 6)))
    return std::nullopt;
  RotationKey key{std::string(rest.substr(0, 15)), 0};
  rest.remove_prefix(15);
  if (rest.empty()) return key;
  if (rest[0] != '_' || !allDigits(rest.substr(1)) || rest.size() > 10) return std::nullopt;
  key.second = std::stoul(std::string(rest.substr(1)));
  return key;
}

// One rotated file handed to the housekeeping thread: the log's directory
// and the name the file had before the rename.
struct Job {
  std::shared_ptr<const Fd> dir;
  std::string leaf;
  std::string path;  // for messages
};

// Writes `name` gzip-compressed to name.gz and removes `name`. On failure
// the uncompressed file stays and no partial archive is left.
ozk::Err compress(int dir, const std::string& name, const std::string& shown) {
  Fd src(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!src) return sysErr("open " + shown);
  const std::string gzName = name + ".gz";
  const int dst = ::openat(dir, gzName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (dst < 0) return sysErr("create " + shown + ".gz");
  ozk::Err err;
  gzFile gz = gzdopen(dst, "wb1");
  if (gz == nullptr) {
    ::close(dst);
    err = ozk::Errorf("gzip %s: out of memory", shown);
  } else {
    gzbuffer(gz, 1 << 17);
    std::vector<char> buf(1 << 17);
    for (;;) {
      const ssize_t n = ::read(src.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = sysErr("read " + shown);
        break;
      }
      if (n == 0) break;
      if (gzwrite(gz, buf.data(), unsigned(n)) != int(n)) {
        int code = 0;
        const char* text = gzerror(gz, &code);
        err = code == Z_ERRNO ? sysErr("write " + shown + ".gz") : ozk::Errorf("gzip %s: %s", shown, text);
        break;
      }
    }
    const int rc = gzclose(gz);
    if (!err && rc != Z_OK)
      err = rc == Z_ERRNO ? sysErr("write " + shown + ".gz") : ozk::Errorf("gzip %s: error %d", shown, rc);
  }
  if (err) {
    ::unlinkat(dir, gzName.c_str(), 0);
    return err;
  }
  if (::unlinkat(dir, name.c_str(), 0) < 0) return sysErr("remove " + shown);
  return {};
}

bool regularFile(int dir, const dirent* e) {
  if (e->d_type == DT_REG) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// One pass over the rotated files of a log: compress what is not yet
// compressed, then delete the oldest archives until keep-1 are left.
void housekeep(const Job& job, int keep, const RotatedFiles::Report& onErr) {
  const int dir = job.dir->get();
  const std::string base = job.path.substr(0, job.path.size() - job.leaf.size());
  struct Found {
    bool plain = false, gz = false;
    std::string name;  // without .gz
  };
  std::map<RotationKey, Found> files;
  {
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (d == nullptr) {
      onErr(sysErr("list " + job.path + ".*"));
      if (fd >= 0) ::close(fd);
      return;
    }
    while (const dirent* e = ::readdir(d)) {
      const auto key = rotatedKey(e->d_name, job.leaf);
      if (!key || !regularFile(dir, e)) continue;
      std::string_view name = e->d_name;
      Found& f = files[*key];
      if (name.ends_with(".gz")) {
        f.gz = true;
      } else {
        f.plain = true;
        f.name = name;
      }
      if (f.name.empty()) f.name = name.substr(0, name.size() - 3);
    }
    ::closedir(d);
  }
  std::vector<const Found*> archives;
  for (auto& [key, f] : files) {
    if (f.plain) f.gz = !onErr(compress(dir, f.name, base + f.name));
    if (f.gz) archives.push_back(&f);
  }
  for (std::size_t i = 0; archives.size() - i >= std::size_t(keep); ++i) {
    const std::string gzName = archives[i]->name + ".gz";
    if (::unlinkat(dir, gzName.c_str(), 0) < 0 && errno != ENOENT) onErr(sysErr("remove " + base + gzName));
  }
}

// The queue between the handler and its housekeeping thread. Handing over
// never waits for the thread; closing drops what was not yet taken (the
// next pass of the same log takes those files along).
class Housekeeper {
 public:
  Housekeeper(int keep, RotatedFiles::Report report) : keep_(keep), report_(std::move(report)) {}

  void Push(Job job) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      jobs_.clear();
    }
    cv_.notify_one();
  }

  void Run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        if (closed_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      housekeep(job, keep_, report_);
    }
  }

 private:
  const int keep_;
  const RotatedFiles::Report report_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool closed_ = false;
};

}  // namespace

class RotatedFiles::Impl {
 public:
  using Outcome = RotatedFiles::Outcome;

  Impl(std::string dir, std::int64_t split, int keep, Report report)
      : dir_(std::move(dir)), split_(split), onErr(report), hk_(std::make_shared<Housekeeper>(keep, report)) {
    worker_ = std::thread([hk = hk_] { hk->Run(); });
  }

  ~Impl() {
    Close();
    // The last owner may be the housekeeping thread itself, when its own
    // failure report replaced the owner.
    if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();
    else worker_.join();
  }

  Outcome Write(const std::string& base, std::string_view text) {
    std::lock_guard lock(mu_);
    if (closed_) return Outcome::Closed;
    auto it = fhm_.find(base);
    if (it != fhm_.end() && stale(it->second)) {
      fhm_.erase(it);
      it = fhm_.end();
    }
    if (it == fhm_.end()) {
      LogFile file;
      if (onErr(open(base, file))) return Outcome::Failed;  // may have closed this set
      it = fhm_.emplace(base, std::move(file)).first;
    }
    LogFile& f = it->second;
    Outcome done = Outcome::Written;
    while (!text.empty()) {
      const ssize_t n = ::write(f.fd.get(), text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        done = Outcome::Failed;  // the text is cut short
        break;
      }
      f.size += n;
      text.remove_prefix(std::size_t(n));
    }
    if (f.size >= split_) rotate(it);
    return done;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      fhm_.clear();
    }
    hk_->Close();
  }

 private:
  struct LogFile {
    Fd fd;
    std::shared_ptr<const Fd> dir;
    std::string leaf;
    std::string path;
    std::int64_t size = 0;  // counted from our own writes between checks
    std::chrono::steady_clock::time_point checked;
  };
  struct Rotation {
    std::string stamp;
    unsigned long seq = 0;
  };
  using Files = std::unordered_map<std::string, LogFile>;

  // Opens the log file of `base` for appending, creating it and its
  // directories.
  ozk::Err open(const std::string& base, LogFile& f) {
    std::vector<std::string> parts;
    for (const auto& p : std::filesystem::path(base)) {
      const std::string s = p.string();
      if (s.empty() || s == "/" || s == ".") continue;
      if (s == "..") return ozk::Errorf("base name %q leaves the log directory", base);
      parts.push_back(s);
    }
    if (parts.empty()) parts.push_back("log");
    f.leaf = parts.back();
    parts.pop_back();
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return std::system_error(ec, "mkdir " + dir_);
    Fd d(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) return sysErr("open " + dir_);
    f.path = dir_;
    for (const auto& p : parts) {
      f.path += "/" + p;
      if (::mkdirat(d.get(), p.c_str(), 0750) < 0 && errno != EEXIST) return sysErr("mkdir " + f.path);
      Fd sub(::openat(d.get(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return sysErr("open " + f.path);
      d = std::move(sub);
    }
    f.path += "/" + f.leaf;
    // O_NONBLOCK: a planted FIFO fails instead of blocking every record.
    f.fd = Fd(::openat(d.get(), f.leaf.c_str(),
                       O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640));
    if (!f.fd) return sysErr("open " + f.path);
    struct stat st;
    if (::fstat(f.fd.get(), &st) < 0) return sysErr("stat " + f.path);
    if (!S_ISREG(st.st_mode)) return ozk::Errorf("%s is not a regular file", f.path);
    // Root's log is root's alone to write, whoever made the file: records
    // others could rewrite would prove nothing.
    if (::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0 || (st.st_mode & 07777) != 0640) &&
        (::fchown(f.fd.get(), 0, 0) < 0 || ::fchmod(f.fd.get(), 0640) < 0))
      return sysErr("chown " + f.path);
    f.size = st.st_size;
    f.checked = std::chrono::steady_clock::now();
    f.dir = std::make_shared<const Fd>(std::move(d));
    return {};
  }

  // Whether the path of `f` names another file now: another process
  // rotated it.
  static bool replaced(const LogFile& f, struct stat& mine) {
    struct stat there;
    if (::fstat(f.fd.get(), &mine) < 0) return false;
    return ::fstatat(f.dir->get(), f.leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) < 0 ||
           there.st_ino != mine.st_ino || there.st_dev != mine.st_dev;
  }

  // Once in a while: whether the file should be given up for the one its
  // path names now; else its size is taken afresh, with what other
  // processes appended.
  static bool stale(LogFile& f) {
    const auto now = std::chrono::steady_clock::now();
    if (now - f.checked < kRecheck) return false;
    f.checked = now;
    struct stat mine;
    if (replaced(f, mine)) return true;
    f.size = mine.st_size;
    return false;
  }

  static bool exists(int dir, const std::string& name) {
    struct stat st;
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  // Renames the file to leaf.YYYYMMDD_HHMMSS (with _001, _002, ... for
  // further rotations in the same second, so that no earlier file is
  // replaced and names sort oldest first) and hands it to housekeeping. The file is
  // renamed before it is closed: a failed rename keeps it open and in use,
  // to be tried again after the next record, and a failed close loses
  // nothing since the next record opens a new file. A file that another
  // process has rotated already is only given up.
  void rotate(Files::iterator it) {
    LogFile& f = it->second;
    if (struct stat mine; replaced(f, mine)) {
      fhm_.erase(it);  // rotated already by another process
      return;
    }
    Rotation& last = last_[it->first];
    const int dir = f.dir->get();
    const std::string stamp = localStamp();
    unsigned long seq = stamp == last.stamp ? last.seq + 1 : 0;
    for (;; ++seq) {
      const std::string name = f.leaf + "." + stamp + (seq ? ozk::Sprintf("_%03d", seq) : "");
      if (seq > last.seq + 100000) {  // a name taken this often is a fault elsewhere
        onErr(ozk::Errorf("rename %s: no free name for %s", f.path, stamp));
        return;
      }
      if (exists(dir, name + ".gz")) continue;
      if (::renameat2(dir, f.leaf.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) break;
      if (errno == EEXIST) continue;
      // File systems without RENAME_NOREPLACE: look first.
      if (errno == EINVAL) {
        if (exists(dir, name)) continue;
        if (::renameat(dir, f.leaf.c_str(), dir, name.c_str()) == 0) break;
      }
      onErr(sysErr("rename " + f.path));
      return;
    }
    last = {stamp, seq};
    LogFile done = std::move(f);
    fhm_.erase(it);
    const bool closed = done.fd.reset() == 0;
    const ozk::Err err = closed ? ozk::Err() : sysErr("close " + done.path);
    hk_->Push({done.dir, done.leaf, done.path});
    onErr(err);
  }

  const std::string dir_;
  const std::int64_t split_;
  const Report onErr;
  std::shared_ptr<Housekeeper> hk_;
  std::thread worker_;
  // Recursive: a report of a permission failure inside Write may close the
  // owner, and with it this set.
  std::recursive_mutex mu_;
  bool closed_ = false;
  Files fhm_;
  std::unordered_map<std::string, Rotation> last_;
};

RotatedFiles::RotatedFiles(std::string dir, std::int64_t split, int keep, Report report)
    : impl_(std::make_unique<Impl>(std::move(dir), split > 0 ? split : kDefaultSplit, keep > 0 ? keep : kDefaultKeep,
                                   std::move(report))) {}
RotatedFiles::~RotatedFiles() = default;

RotatedFiles::Outcome RotatedFiles::Write(const std::string& base, std::string_view text) {
  return impl_->Write(base, text);
}

void RotatedFiles::Close() { impl_->Close(); }

std::vector<std::string> RotatedNames(const std::string& dir, const std::string& leaf) {
  std::map<RotationKey, std::string> found;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* list = fd < 0 ? nullptr : ::fdopendir(fd);
  if (list == nullptr) {
    if (fd >= 0) ::close(fd);
    return {};
  }
  while (const dirent* e = ::readdir(list)) {
    if (const auto key = rotatedKey(e->d_name, leaf); key && regularFile(::dirfd(list), e)) {
      // A file being compressed shows twice: the plain one is whole until
      // its archive is.
      std::string& name = found[*key];
      if (name.empty() || !std::string_view(e->d_name).ends_with(".gz")) name = e->d_name;
    }
  }
  ::closedir(list);
  std::vector<std::string> names;
  for (auto& [key, name] : found) names.push_back(std::move(name));
  return names;
}

namespace {

class rotatedHandler final : public Handler {
 public:
  rotatedHandler(std::string dir, std::int64_t split, int keep) : files_(std::move(dir), split, keep, onErr) {}

  void Emit(LogItem& item) override {
    std::lock_guard lock(mu_);
    std::unique_lock itemLock(item.mu);
    const std::string base = baseName(item);
    buf_.clear();
    BufferOutput out(buf_);
    (void)writeText(item, out);
    itemLock.unlock();
    if (files_.Write(base, buf_) == RotatedFiles::Outcome::Closed) (void)writeAll(STDERR_FILENO, buf_);
  }

  ozk::Err Close() override {
    files_.Close();
    return {};
  }

 private:
  // The attribute "basename" trimmed, or "log"; the attribute is removed.
  // The caller holds the record's lock.
  static std::string baseName(LogItem& item) {
    const auto it = item.Attr.find("basename");
    if (it == item.Attr.end()) return "log";
    std::string base;
    if (const auto* s = std::get_if<std::string>(&it->second)) {
      constexpr std::string_view kBlank = " \t\n\v\f\r";
      const auto first = s->find_first_not_of(kBlank);
      if (first != std::string::npos) base = s->substr(first, s->find_last_not_of(kBlank) - first + 1);
    }
    item.Attr.erase(it);
    return base.empty() ? "log" : base;
  }

  RotatedFiles files_;
  // Recursive: a report of a permission failure inside Emit closes the
  // current handler, which may be this one.
  std::recursive_mutex mu_;
  std::string buf_;  // text of the record being written
};

}  // namespace

std::pair<std::shared_ptr<Handler>, ozk::Err> RotatedHandler(const std::string& dir, std::int64_t split,
                                                            int keep) {
  try {
    namespace fs = std::filesystem;
    std::string abs = fs::absolute(dir).lexically_normal().string();
    while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
    fs::create_directories(abs);
    return {std::make_shared<rotatedHandler>(std::move(abs), split, keep), {}};
  } catch (...) {
    return {nullptr, ozk::Err::Current()};
  }
}

}  // namespace qel
