#include "zupo/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>
#include <vector>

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

ChunkScan scanChunks(int wdir, std::string_view name, std::int64_t cnt) {
  const std::string prefix = std::string(name) + ".chunk_";
  const std::string suffix = "_of_" + std::to_string(cnt);
  std::set<std::int64_t> found;
  ChunkScan scan;
  for (const auto& entry : safefs::ListDir(wdir, "queue directory")) {
    std::string_view rest = entry;
    if (!rest.starts_with(prefix) || !rest.ends_with(suffix)) continue;
    rest.remove_prefix(prefix.size());
    rest.remove_suffix(suffix.size());
    std::int64_t idx = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), idx);
    if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty() || rest.front() == '0' || idx < 1 ||
        idx > cnt)
      continue;
    struct stat st{};
    if (::fstatat(wdir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // cleaned up meanwhile
      throw ozk::SysError(errno, "stat " + entry);
    }
    if (!S_ISREG(st.st_mode)) continue;
    found.insert(idx);
    scan.bytes += st.st_size;
  }
  scan.present = std::int64_t(found.size());
  std::int64_t expect = 1;
  for (const std::int64_t idx : found) {
    if (idx != expect) break;
    ++expect;
  }
  scan.firstMissing = expect > cnt ? 0 : expect;
  return scan;
}

void cleanup(const std::string& wdir, std::string_view name, bool removeDir) {
  ozk::CatchLog([&] {
    safefs::UniqueFd dir(::open(wdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir && errno == ENOENT) return;
    if (!dir) throw ozk::SysError(errno, "open " + wdir);
    const std::string prefix = std::string(name) + ".chunk_";
    for (const auto& entry : safefs::ListDir(dir.get(), wdir)) {
      if (!entry.starts_with(prefix)) continue;
      if (::unlinkat(dir.get(), entry.c_str(), 0) != 0 && errno != ENOENT)
        throw ozk::SysError(errno, "remove " + wdir + "/" + entry);
    }
    if (removeDir && ::rmdir(wdir.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT)
      throw ozk::SysError(errno, "remove " + wdir);
  });
}

}  // namespace zupo::detail
