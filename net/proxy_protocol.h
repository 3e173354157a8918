// The PROXY protocol (versions 1 and 2) by which a load balancer tells the
// server, before a connection's first byte of its own, whose connection it
// passes on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace net {

struct ProxyHeader {
  std::size_t length = 0;  // bytes of the header on the connection
  // The client's address and port as "ip:port" ("[ip]:port" for IPv6);
  // none for the balancer's own connections (v1 UNKNOWN, v2 LOCAL, or an
  // address family other than TCP over IPv4 or IPv6).
  std::optional<std::string> source;
};

enum class ProxyParse { NeedMore, Done, Invalid };

// The longest header worth waiting for: a version 1 line is at most 107
// bytes; version 2 allows up to 16 + 65535, of which addresses and a few
// TLVs are what balancers send.
inline constexpr std::size_t kMaxProxyHeader = 16 + 1024;

// Parses the first bytes of a connection. NeedMore: not all of the header
// is there yet; Invalid: not a PROXY header (or one too long or malformed).
ProxyParse ParseProxyHeader(std::string_view bytes, ProxyHeader& out);

}  // namespace net
