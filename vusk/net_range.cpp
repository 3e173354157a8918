/*
 * Parses IPv4 and IPv6 addresses into one 16-byte form, with IPv4 held behind the IPv4-mapped
 * prefix. It parses CIDR networks with their host bits cleared and tests membership bit by bit.
 * NetRange keeps a list of networks that an optional loader replaces once, at the first Contains
 * call. IsTrustedRequest takes the client address from X-Forwarded-For or the remote address and
 * checks loopback before the range.
 */
#include "vusk/net_range.h"

#include <arpa/inet.h>

#include <cstring>

#include "ozk/assert.h"

namespace vusk {
namespace {

constexpr std::uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

const std::vector<IPNet>& Loopback() {
  static const std::vector<IPNet> nets{*IPNet::Parse("127.0.0.0/8"), *IPNet::Parse("::1/128")};
  return nets;
}

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

std::optional<IP> IP::Parse(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string s(text);
  IP ip;
  if (s.find(':') == std::string::npos) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    std::memcpy(ip.bytes.data(), kV4Prefix, 12);
    std::memcpy(ip.bytes.data() + 12, &a, 4);
    ip.v4 = true;
    return ip;
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
  std::memcpy(ip.bytes.data(), &a, 16);
  ip.v4 = std::memcmp(ip.bytes.data(), kV4Prefix, 12) == 0;
  return ip;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v4) inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  else inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IPNet> IPNet::Parse(std::string_view cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IP::Parse(cidr.substr(0, slash));
  const std::string_view len = cidr.substr(slash + 1);
  if (!ip || len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (const char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (ip->v4 ? 32 : 128)) return std::nullopt;
  IPNet n{*ip, bits};
  const int total = ip->v4 ? 96 + bits : bits;
  for (int i = 0; i < 128; ++i) {
    if (i >= total && !(ip->v4 && i < 96)) n.ip.bytes[i / 8] &= std::uint8_t(~(0x80u >> (i % 8)));
  }
  return n;
}

bool IPNet::Contains(const IP& addr) const {
  // Families must match, so an IPv6 network, even ::/0, never contains an IPv4 address.
  if (addr.v4 != ip.v4) return false;
  const int total = ip.v4 ? 96 + bits : bits;
  for (int i = 0; i < total; ++i) {
    const std::uint8_t m = std::uint8_t(0x80u >> (i % 8));
    if ((addr.bytes[i / 8] & m) != (ip.bytes[i / 8] & m)) return false;
  }
  return true;
}

std::string IPNet::String() const { return ip.String() + "/" + std::to_string(bits); }

NetRange NetRange::FromCIDRs(const std::vector<std::string>& cidrs) {
  std::vector<IPNet> nets;
  for (const auto& c : cidrs) {
    auto n = IPNet::Parse(c);
    ozk::Assert(n.has_value(), "invalid CIDR address: %s", c);
    nets.push_back(*n);
  }
  return NetRange(std::move(nets));
}

NetRange& NetRange::WithLoader(Loader get) {
  get_ = std::move(get);
  return *this;
}

bool NetRange::Contains(const IP& addr) {
  // call_once makes concurrent first callers wait for a single loader run. The flag is spent even
  // when no loader is set, so a loader set after the first test never runs.
  std::call_once(init_, [this] {
    if (get_) rng_ = get_();
  });
  for (const auto& n : rng_)
    if (n.Contains(addr)) return true;
  return false;
}

std::optional<std::string_view> SplitHost(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':')
      return std::nullopt;
    return hostport.substr(1, close - 1);
  }
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = hostport.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  return host;
}

bool NetRange::IsTrustedRequest(const net::Request& r, bool xff) {
  std::optional<IP> client;
  if (xff) {
    const std::string_view fwd = r.Header().Get("X-Forwarded-For");
    // Only the first comma-separated entry is used. If it does not parse, the remote address
    // decides.
    if (!fwd.empty()) client = IP::Parse(Trim(fwd.substr(0, fwd.find(','))));
  }
  if (!client) {
    const auto host = SplitHost(r.RemoteAddr());
    if (!host) return false;
    client = IP::Parse(*host);
    if (!client) return false;
  }
  // Loopback is checked first, so it is trusted even with an empty range.
  for (const auto& n : Loopback())
    if (n.Contains(*client)) return true;
  return Contains(*client);
}

}  // namespace vusk
