/*
 * Streams a file through zlib in 128 KiB reads, splits it into lines and hands each line to a
 * callback. Because gzdopen passes uncompressed data through unchanged, archives and the open file
 * are read the same way.
 */
#include "audit/lines.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "ozk/ozk.h"

namespace audit {

void ForEachLine(const std::string& path, const std::function<void(std::string_view, bool)>& each) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw ozk::SysError(errno, "open " + path);
  // zlib reads files that are not compressed as they are.
  const std::unique_ptr<gzFile_s, int (*)(gzFile)> gz(gzdopen(fd, "rb"), gzclose);
  // If gzdopen fails it has not taken fd, so fd is closed here.
  if (!gz) {
    ::close(fd);
    ozk::Raise("open " + path + ": out of memory");
  }
  gzbuffer(gz.get(), 1 << 17);
  std::string pending;
  std::string buf(1 << 17, '\0');
  for (;;) {
    const int n = gzread(gz.get(), buf.data(), unsigned(buf.size()));
    if (n < 0) {
      int code = 0;
      const char* why = gzerror(gz.get(), &code);
      // Z_ERRNO means a system call failed, so errno's text is used instead of zlib's message.
      ozk::Raise("read " + path + ": " + (code == Z_ERRNO ? std::string(std::strerror(errno)) : std::string(why)));
    }
    if (n == 0) break;
    pending.append(buf.data(), std::size_t(n));
    std::size_t from = 0;
    // The views point into pending and are valid only during the callback.
    for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      each(std::string_view(pending).substr(from, nl - from), true);
    }
    // Keeps only the bytes after the last newline, so a line split across reads is completed by
    // the next read.
    pending.erase(0, from);
  }
  // A remainder with no newline is passed with complete = false; an empty file produces no calls.
  if (!pending.empty()) each(pending, false);
}

}  // namespace audit
