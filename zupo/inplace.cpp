/*
 * Keeps the chunks of an upload that arrive in order inside the first chunk's file, and records
 * that layout in extended attributes that attribute, numbers, ownBytes and joinedSpan read back.
 * storeChunk gives the first chunk a mark holding its own length. When joinAt finds the run
 * reaching chunk idx-1, storeChunk writes a later chunk's bytes at the run's end and leaves an
 * empty marker file; otherwise the chunk is stored alone. Each file lands through store's
 * write-then-rename, so a chunk name appears only once the file is complete and admitted.
 * joinedRun walks the markers from chunk 2 to rebuild the run's length, and unjoinFrom drops
 * markers from the top down.
 */
#include "zupo/inplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "ozk/assert.h"
#include "ozk/format.h"
#include "safefs/safefs.h"
#include "zupo/files.h"

namespace zupo::detail {

namespace {

constexpr char kOwn[] = "user.zupo.own";
constexpr char kAt[] = "user.zupo.at";

// Where a joined chunk's bytes lie in the first chunk's file.
struct Span {
  std::int64_t at = 0, size = 0;
};

std::optional<std::string> attribute(int fd, const char* key) {
  // Two 64-bit decimals and a space fit in 64 bytes; a longer value makes fgetxattr fail with
  // ERANGE, which is raised below.
  char value[64];
  const ssize_t n = ::fgetxattr(fd, key, value, sizeof value);
  if (n >= 0) return std::string(value, std::size_t(n));
  // ENODATA means no attribute is set, and ENOTSUP means the file system keeps none; both read as
  // absent, so the chunk counts as stored on its own.
  if (errno == ENODATA || errno == ENOTSUP) return std::nullopt;
  throw ozk::SysError(errno, ozk::Sprintf("read attribute %s", key));
}

// Decimal numbers separated by single spaces, nothing else.
std::optional<std::vector<std::int64_t>> numbers(std::string_view text, std::size_t count) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      if (!text.starts_with(' ')) return std::nullopt;
      text.remove_prefix(1);
    }
    std::int64_t n = 0;
    // from_chars rejects leading whitespace and '+', so "12 7" parses to {12, 7} while "12  7",
    // "12 7 " and an empty text give nullopt.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || n < 0) return std::nullopt;
    text.remove_prefix(std::size_t(end - text.data()));
    out.push_back(n);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

std::optional<std::int64_t> ownBytes(int fd) {
  const auto v = attribute(fd, kOwn);
  if (!v) return std::nullopt;
  const auto n = numbers(*v, 1);
  // A value that is present but malformed raises instead of reading as absent.
  if (!n) throw ozk::Error(ozk::Sprintf("chunk attribute %s: %q is not a length", kOwn, *v));
  return (*n)[0];
}

std::optional<Span> joinedSpan(int fd) {
  const auto v = attribute(fd, kAt);
  if (!v) return std::nullopt;
  const auto n = numbers(*v, 2);
  if (!n) throw ozk::Error(ozk::Sprintf("chunk attribute %s: %q is not an offset and length", kAt, *v));
  return Span{(*n)[0], (*n)[1]};
}

safefs::UniqueFd openChunk(int wdir, std::string_view name, std::int64_t idx, std::int64_t cnt, int flags) {
  // O_NOFOLLOW makes the open fail on a symbolic link; callers treat any failed open as a chunk
  // that is not there.
  return safefs::UniqueFd(::openat(wdir, chunkName(name, idx, cnt).c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
}

// Writes "<final>.tmp" with `data` and, where given, the attribute, and
// renames it to `final` once `admit` agrees. A failure to set the attribute
// raises unless `optional` and the file system keeps none.
bool store(int wdir, const std::string& final, std::string_view data, const char* key, const std::string& value,
           bool optional, const std::function<bool()>& admit) {
  const std::string tmp = final + ".tmp";
  safefs::UniqueFd out(::openat(wdir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) throw ozk::SysError(errno, "open " + tmp);
  try {
    safefs::WriteAll(out.get(), data, tmp);
    if (key && ::fsetxattr(out.get(), key, value.data(), value.size(), 0) != 0 && !(optional && errno == ENOTSUP))
      throw ozk::SysError(errno, ozk::Sprintf("set attribute %s of %s", key, tmp));
    // Closing before admit and rename surfaces write errors reported at close, and release keeps
    // UniqueFd from closing the descriptor a second time.
    ozk::Sys(::close(out.release()), "close " + tmp);
    if (!admit()) {
      ::unlinkat(wdir, tmp.c_str(), 0);
      return false;
    }
    // renameat replaces any earlier file of that name in one step.
    ozk::Sys(::renameat(wdir, tmp.c_str(), wdir, final.c_str()), "rename " + tmp);
    return true;
  } catch (...) {
    ::unlinkat(wdir, tmp.c_str(), 0);
    throw;
  }
}

// Where chunk `idx` (> 1) goes in the first chunk's file, open as `first`,
// when chunks 1 to idx-1 are there.
std::optional<std::int64_t> joinAt(int wdir, std::string_view name, std::int64_t idx, std::int64_t cnt, int first) {
  const auto own = ownBytes(first);
  if (!own) return std::nullopt;
  // For idx 2 the run ends where the first chunk's own bytes end. Example: with own 100 and chunk
  // 2 at 100 with size 50, idx 3 gets end 150.
  std::int64_t end = *own;
  if (idx > 2) {
    const safefs::UniqueFd prev = openChunk(wdir, name, idx - 1, cnt, O_RDONLY);
    const auto span = prev ? joinedSpan(prev.get()) : std::nullopt;
    if (!span) return std::nullopt;
    end = span->at + span->size;
  }
  struct stat st{};
  ozk::Sys(::fstat(first, &st), "stat first chunk");
  // A file shorter than the run's end has lost joined bytes, and writing there would leave a gap,
  // so the chunk is stored alone.
  if (st.st_size < end) return std::nullopt;
  return end;
}

}  // namespace

void unjoinFrom(int wdir, std::string_view name, std::int64_t idx, std::int64_t cnt) {
  std::vector<std::string> joined;
  // Starts at 2 because chunk 1 is never a marker, and stops at the first chunk that is not
  // joined, which ends the run.
  for (std::int64_t k = std::max<std::int64_t>(idx, 2); k <= cnt; ++k) {
    const safefs::UniqueFd fd = openChunk(wdir, name, k, cnt, O_RDONLY);
    if (!fd || !joinedSpan(fd.get())) break;
    joined.push_back(chunkName(name, k, cnt));
  }
  for (auto it = joined.rbegin(); it != joined.rend(); ++it) {
    // A name already gone, as after an interrupted earlier pass, is not an error.
    if (::unlinkat(wdir, it->c_str(), 0) != 0 && errno != ENOENT) throw ozk::SysError(errno, "remove " + *it);
  }
}

bool storeChunk(int wdir, std::string_view name, std::int64_t idx, std::int64_t cnt, std::string_view data,
                const std::function<bool()>& admit) {
  const std::string final = chunkName(name, idx, cnt);
  // A single chunk gets no mark because nothing can join it, and the mark is optional so that a
  // file system without attributes still stores the chunk.
  if (idx == 1) return store(wdir, final, data, cnt > 1 ? kOwn : nullptr, std::to_string(data.size()), true, admit);
  const safefs::UniqueFd first = openChunk(wdir, name, 1, cnt, O_WRONLY);
  const auto at = first ? joinAt(wdir, name, idx, cnt, first.get()) : std::nullopt;
  if (!at) return store(wdir, final, data, nullptr, {}, true, admit);
  const std::string what = chunkName(name, 1, cnt);
  // Whatever an unfinished write left after the run goes first; refused
  // bytes stay after it in the same way.
  ozk::Sys(::ftruncate(first.get(), *at), "truncate " + what);
  // The bytes go into the first file before the marker exists. If admit refuses, they stay past
  // the run's end until the next truncate or the merge cuts them off.
  safefs::WriteAllAt(first.get(), data, *at, what);
  // The attribute is required here, because without it the bytes just written would belong to no
  // chunk.
  return store(wdir, final, {}, kAt, ozk::Sprintf("%d %d", *at, data.size()), false, admit);
}

JoinedRun joinedRun(int wdir, std::string_view name, std::int64_t cnt, int first) {
  struct stat st{};
  ozk::Sys(::fstat(first, &st), "stat first chunk");
  const auto own = ownBytes(first);
  // Without the own mark the whole file counts as chunk 1, and any marker found after it raises.
  JoinedRun run{own ? *own : st.st_size, 2};
  for (; run.next <= cnt; ++run.next) {
    const safefs::UniqueFd fd = openChunk(wdir, name, run.next, cnt, O_RDONLY);
    const auto span = fd ? joinedSpan(fd.get()) : std::nullopt;
    if (!span) break;
    // Each marker must start exactly where the run ends: with own 100 and chunk 2 at 100 size 50,
    // bytes becomes 150, so chunk 3 must record 150.
    if (!own || span->at != run.bytes)
      throw ozk::Error(ozk::Sprintf("chunk %d of %s is out of place", run.next, name));
    run.bytes += span->size;
  }
  // Extra bytes past the run are allowed here, and the merge truncates them.
  if (st.st_size < run.bytes) throw ozk::Error(ozk::Sprintf("first chunk of %s is cut short", name));
  return run;
}

// The result is ignored, so an absent mark or a file system without attributes is not an error.
void unmarkFirst(int fd) { (void)::fremovexattr(fd, kOwn); }

bool isJoined(int fd) { return joinedSpan(fd).has_value(); }

}  // namespace zupo::detail
