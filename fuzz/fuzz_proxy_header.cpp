// PROXY headers as a balancer's connection begins: a header that is
// Done lies within the bytes given and names a well-formed source.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/proxy_protocol.h"
#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  net::ProxyHeader h;
  if (net::ParseProxyHeader(in, h) != net::ProxyParse::Done) return 0;
  if (h.length == 0 || h.length > in.size() || h.length > net::kMaxProxyHeader) std::abort();
  // The same bytes with more after them parse to the same header.
  net::ProxyHeader again;
  const std::string longer = std::string(in.substr(0, h.length)) + "GET / HTTP/1.1\r\n";
  if (net::ParseProxyHeader(longer, again) != net::ProxyParse::Done || again.length != h.length ||
      again.source != h.source)
    std::abort();
  if (h.source && net::HostPart(*h.source) == *h.source) std::abort();
  return 0;
}
