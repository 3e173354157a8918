#include "net/response_writer.h"

#include <array>

namespace net {

void ResponseWriter::Copy(Reader& r) {
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const std::size_t n = r.Read(buf);
    if (n == 0) return;
    Write(std::string_view(buf.data(), n));
  }
}

}  // namespace net
