#include "zupo/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <vector>

#include "net/worker_pool.h"
#include "ozk/assert.h"
#include "ozk/catch.h"

namespace zupo::detail {

namespace {

constexpr std::size_t kBlock = 256 << 10;

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[p[i] >> 4];
    s[2 * i + 1] = digits[p[i] & 15];
  }
  return s;
}

// A chunk number or count as chunkName writes it: decimal, positive, no
// sign and no leading zero.
std::optional<std::int64_t> chunkNumber(std::string_view s) {
  if (s.empty() || s.front() < '1' || s.front() > '9') return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

struct ChunkId {
  std::int64_t idx, cnt;
};

// The numbers in `entry` when it is the name of a complete chunk file of
// `name`. The name is matched whole: the chunks of "a" are not those of a
// file named "a.chunk_1_of_2".
std::optional<ChunkId> chunkNumbers(std::string_view entry, std::string_view name) {
  constexpr std::string_view kChunk = ".chunk_", kOf = "_of_";
  if (!entry.starts_with(name)) return std::nullopt;
  entry.remove_prefix(name.size());
  if (!entry.starts_with(kChunk)) return std::nullopt;
  entry.remove_prefix(kChunk.size());
  const auto of = entry.find(kOf);
  if (of == std::string_view::npos) return std::nullopt;
  const auto idx = chunkNumber(entry.substr(0, of));
  const auto cnt = chunkNumber(entry.substr(of + kOf.size()));
  if (!idx || !cnt || *idx > *cnt) return std::nullopt;
  return ChunkId{*idx, *cnt};
}

}  // namespace

Md5::Md5() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  ozk::Assert(ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) == 1, "md5: init failed");
}

void Md5::Update(const void* data, std::size_t n) {
  ozk::Assert(EVP_DigestUpdate(ctx_.get(), data, n) == 1, "md5: update failed");
}

std::string Md5::Hex() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ozk::Assert(EVP_DigestFinal_ex(ctx_.get(), sum, &n) == 1, "md5: final failed");
  return hex(sum, n);
}

std::string md5Hex(std::string_view text) {
  Md5 m;
  m.Update(text.data(), text.size());
  return m.Hex();
}

namespace {

// The threads that compute digests, kept between requests.
net::WorkerPool& hashers() {
  // Never destroyed: requests may still hash while the process exits. As
  // many as a server's workers, so that no request waits for a free one.
  static net::WorkerPool* const pool = new net::WorkerPool(256);
  return *pool;
}

}  // namespace

// A pooled thread takes a while to wake, longer than the first pieces take
// to arrive: until it runs, the caller hashes what it hands over itself, so
// that the digest starts with the first byte; the thread takes over the
// pieces that come after. The caller hands over one piece at a time, so the
// thread finds a piece only once the caller is done hashing.
struct AsyncMd5::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string_view> pending;
  std::uint64_t hashed = 0;
  bool started = false;   // the thread hashes what comes from now on
  bool closed = false;    // nothing more comes
  bool running = true;    // the thread has not finished
  std::exception_ptr failure;
  Md5 md5;

  void Hash(std::string_view piece) {
    try {
      if (!failure) md5.Update(piece.data(), piece.size());
    } catch (...) {
      failure = std::current_exception();
    }
  }

  void Add(std::string_view piece) {
    std::unique_lock lock(mu);
    if (started) {
      pending.push_back(piece);
      cv.notify_all();
      return;
    }
    lock.unlock();
    Hash(piece);
    lock.lock();
    hashed += piece.size();
  }

  void Run() {
    std::unique_lock lock(mu);
    started = true;
    for (;;) {
      cv.wait(lock, [&] { return !pending.empty() || closed; });
      if (pending.empty()) break;
      const std::string_view piece = pending.front();
      pending.pop_front();
      lock.unlock();
      Hash(piece);
      lock.lock();
      hashed += piece.size();
      cv.notify_all();
    }
    running = false;
    cv.notify_all();
  }

  void Finish() {
    std::unique_lock lock(mu);
    closed = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !running; });
  }
};

AsyncMd5::AsyncMd5() : state_(std::make_shared<State>()) {
  hashers().Submit([st = state_] { st->Run(); });
}

AsyncMd5::~AsyncMd5() { state_->Finish(); }

void AsyncMd5::Add(const char* data, std::size_t n) {
  if (n > 0) state_->Add({data, n});
}

void AsyncMd5::WaitHashed(std::uint64_t bytes) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->hashed >= bytes; });
}

std::string AsyncMd5::Hex() {
  state_->Finish();
  if (state_->failure) std::rethrow_exception(state_->failure);
  return state_->md5.Hex();
}

std::string chunkName(std::string_view name, std::int64_t idx, std::int64_t cnt) {
  return std::string(name) + ".chunk_" + std::to_string(idx) + "_of_" + std::to_string(cnt);
}

safefs::UniqueFd openDir(const std::string& path) {
  safefs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw ozk::SysError(errno, "open " + path);
  return fd;
}

void copyFd(int in, int out, const std::string& what) {
  // In the kernel where the file systems allow it; else through a buffer.
  for (bool first = true;; first = false) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kBlock * 16, 0);
    if (n == 0) return;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (first && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
    throw ozk::SysError(errno, "copy " + what);
  }
  const auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
  for (;;) {
    const ssize_t n = ::read(in, buf.get(), kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ozk::SysError(errno, "read " + what);
    if (n == 0) return;
    safefs::WriteAll(out, {buf.get(), std::size_t(n)}, what);
  }
}

std::string md5OfFd(int fd, const std::string& what) {
  Md5 m;
  const auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ozk::SysError(errno, "read " + what);
    if (n == 0) return m.Hex();
    m.Update(buf.get(), std::size_t(n));
  }
}

ChunkScan scanChunks(int wdir, std::string_view name, std::int64_t cnt, std::int64_t assume) {
  std::set<std::int64_t> found;
  if (assume > 0) found.insert(assume);
  // Called for every chunk: the types the directory keeps spare a stat per
  // entry.
  for (const auto& entry : safefs::ListDirEntries(wdir, "queue directory")) {
    const auto id = chunkNumbers(entry.name, name);
    if (!id || id->cnt != cnt) continue;
    if (entry.type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(wdir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // cleaned up meanwhile
        throw ozk::SysError(errno, "stat " + entry.name);
      }
      if (!S_ISREG(st.st_mode)) continue;
    } else if (entry.type != DT_REG) {
      continue;
    }
    found.insert(id->idx);
  }
  ChunkScan scan;
  scan.present = std::int64_t(found.size());
  std::int64_t expect = 1;
  for (const std::int64_t idx : found) {
    if (idx != expect) break;
    ++expect;
  }
  scan.firstMissing = expect > cnt ? 0 : expect;
  return scan;
}

std::optional<std::int64_t> queuedCount(int wdir, std::string_view name, std::int64_t prefer) {
  std::optional<std::int64_t> lowest;
  for (const auto& entry : safefs::ListDir(wdir, "queue directory")) {
    const auto id = chunkNumbers(entry, name);
    if (!id) continue;
    if (id->cnt == prefer) return prefer;
    if (!lowest || id->cnt < *lowest) lowest = id->cnt;
  }
  return lowest;
}

QueueTally tallyQueue(int wdir, std::string_view name, std::int64_t cnt, std::string_view except) {
  QueueTally tally;
  for (const auto& entry : safefs::ListDir(wdir, "queue directory")) {
    if (entry.ends_with(".tmp")) continue;
    struct stat st{};
    if (::fstatat(wdir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throw ozk::SysError(errno, "stat " + entry);
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (entry == except) {
      tally.exceptFiles = 1;
      tally.exceptBytes = st.st_size;
      continue;
    }
    ++tally.files;
    tally.bytes += st.st_size;
    if (const auto id = chunkNumbers(entry, name); id && id->cnt == cnt) tally.uploadBytes += st.st_size;
  }
  return tally;
}

void cleanup(const std::string& wdir, std::string_view name, bool removeDir) {
  ozk::CatchLog([&] {
    safefs::UniqueFd dir(::open(wdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir && errno == ENOENT) return;
    if (!dir) throw ozk::SysError(errno, "open " + wdir);
    for (const auto& entry : safefs::ListDir(dir.get(), wdir)) {
      std::string_view chunk = entry;
      if (chunk.ends_with(".tmp")) chunk.remove_suffix(4);
      if (!chunkNumbers(chunk, name)) continue;
      if (::unlinkat(dir.get(), entry.c_str(), 0) != 0 && errno != ENOENT)
        throw ozk::SysError(errno, "remove " + wdir + "/" + entry);
    }
    if (removeDir && ::rmdir(wdir.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT)
      throw ozk::SysError(errno, "remove " + wdir);
  });
}

}  // namespace zupo::detail
