#include "net/response_writer.h"

#include <array>

#include "net/stream.h"
#include "ozk/assert.h"

namespace net {

void ResponseWriter::Copy(Reader& r) {
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const std::size_t n = r.Read(buf);
    if (n == 0) return;
    Write(std::string_view(buf.data(), n));
  }
}

Stream ResponseWriter::TakeOver() { ozk::Raise("net: connection take-over not supported"); }

}  // namespace net
