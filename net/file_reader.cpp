/*
 * Reads from the owned descriptor, retrying reads that a signal interrupted and raising other
 * failures with the path.
 */
#include "net/file_reader.h"

#include <unistd.h>

#include <cerrno>

#include "ozk/error.h"

namespace net {

std::size_t FileReader::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ozk::SysError(errno, "read " + path_);
    return std::size_t(n);
  }
}

}  // namespace net
