#include "net/form.h"

#include <algorithm>
#include <array>
#include <string>

namespace net {

ozk::Err ReadUrlEncodedForm(Reader& body, Values& out, std::int64_t max_bytes) {
  // One byte past the limit tells a body of exactly `max_bytes` from a
  // longer one without reading the rest.
  const std::size_t want = max_bytes < 0 ? 1 : std::size_t(max_bytes) + 1;
  std::array<char, 16 * 1024> block;
  std::string data;
  while (data.size() < want) {
    const std::size_t n = body.Read(std::span(block).first(std::min(block.size(), want - data.size())));
    if (n == 0) break;
    data.append(block.data(), n);
  }
  if (data.size() >= want) throw ozk::Error("http: POST too large");
  return ParseQuery(data, out);
}

Values ReadUrlEncodedForm(Reader& body, std::int64_t max_bytes) {
  Values out;
  if (ozk::Err err = ReadUrlEncodedForm(body, out, max_bytes)) err.Throw();
  return out;
}

}  // namespace net
