/*
 * Gives ResponseWriter its default body copy, file-size queries and a take-over that raises, and
 * implements HeadWatch, which passes each call to the inner writer after running its hook. The
 * hook runs only once, before the first call that can put the head on the wire, with the status
 * that head carries.
 */
#include "net/response_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <limits>

#include "net/stream.h"
#include "ozk/assert.h"

namespace net {

// No limit: reads until the reader returns 0.
void ResponseWriter::Copy(Reader& r) { CopyAtMost(r, std::numeric_limits<std::int64_t>::max()); }

void HeadWatch::Before(int status) {
  // Example: WriteHeader(404) and then Write call the hook once, with 404.
  if (called_) return;
  called_ = true;
  before_(status);
}

void HeadWatch::WriteHeader(int status) {
  Before(status);
  inner_.WriteHeader(status);
}

void HeadWatch::Write(std::string_view data) {
  Before(200);
  inner_.Write(data);
}

void HeadWatch::Copy(Reader& r) {
  Before(200);
  inner_.Copy(r);
}

void HeadWatch::Flush() {
  Before(200);
  inner_.Flush();
}

Stream HeadWatch::TakeOver() {
  Before(101);
  return inner_.TakeOver();
}

std::int64_t ResponseWriter::FileSize(const Reader& r) {
  const int fd = r.Fd();
  struct stat st{};
  // -1 for no descriptor, a failed fstat, or anything but a regular file, such as a pipe or
  // socket.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

std::int64_t ResponseWriter::FileBytesLeft(const Reader& r) { return FileBytesLeft(r, FileSize(r)); }

std::int64_t ResponseWriter::FileBytesLeft(const Reader& r, std::int64_t size) {
  if (size < 0) return -1;
  // From the current offset: size 1000 at offset 300 leaves 700; an offset past the end leaves 0.
  const off_t pos = ::lseek(r.Fd(), 0, SEEK_CUR);
  if (pos < 0) return -1;
  return size > pos ? size - pos : 0;
}

void ResponseWriter::CopyAtMost(Reader& r, std::int64_t limit) {
  std::array<char, 64 * 1024> buf;
  while (limit > 0) {
    // Reads no more than the limit allows: a limit of 100000 reads 65536 and then 34464.
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(limit, buf.size()));
    const std::size_t n = r.Read(std::span(buf).first(want));
    // A reader that ends before the limit ends the copy early.
    if (n == 0) return;
    Write(std::string_view(buf.data(), n));
    limit -= static_cast<std::int64_t>(n);
  }
}

Stream ResponseWriter::TakeOver() { ozk::Raise("net: connection take-over not supported"); }

}  // namespace net
