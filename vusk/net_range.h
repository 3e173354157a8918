// NetRange: a set of IP networks that an endpoint trusts. Requests from the
// loopback networks (127.0.0.0/8 and ::1/128) are always trusted.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/request.h"

namespace vusk {

// An IPv4 or IPv6 address; IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) are
// IPv4.
struct IP {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;

  // Dotted IPv4 or textual IPv6 (no zone, no brackets); none otherwise.
  static std::optional<IP> Parse(std::string_view text);
  std::string String() const;
  bool operator==(const IP&) const = default;
};

// A network: an address and a prefix length.
struct IPNet {
  IP ip;
  int bits = 0;

  // "10.0.0.0/8", "fd00::/8"; none for anything else. Host bits are
  // cleared.
  static std::optional<IPNet> Parse(std::string_view cidr);
  bool Contains(const IP& addr) const;
  std::string String() const;
};

class NetRange {
 public:
  using Loader = std::function<std::vector<IPNet>()>;

  NetRange() = default;
  explicit NetRange(std::vector<IPNet> networks) : rng_(std::move(networks)) {}
  // Copies have a loader call of their own still to come, whatever the
  // state of the original.
  NetRange(const NetRange& other) : get_(other.get_), rng_(other.rng_) {}
  NetRange& operator=(const NetRange&) = delete;
  // Networks from "a.b.c.d/n" texts; an invalid one raises "invalid CIDR
  // address: <text>".
  static NetRange FromCIDRs(const std::vector<std::string>& cidrs);

  // A loader whose result replaces the networks at the first membership
  // test (called once, also when the first requests arrive together).
  NetRange& WithLoader(Loader get);

  bool Contains(const IP& addr);
  const std::vector<IPNet>& Get() const { return rng_; }
  void Set(std::vector<IPNet> networks) { rng_ = std::move(networks); }
  void Add(const std::vector<IPNet>& networks) { rng_.insert(rng_.end(), networks.begin(), networks.end()); }

  // Whether the request comes from a trusted address: with `xff`, the
  // first address of X-Forwarded-For when it is one, else the remote
  // address (not trusted when that does not parse). Loopback is trusted;
  // any other address when the range contains it.
  bool IsTrustedRequest(const net::Request& r, bool xff);

 private:
  Loader get_;
  std::vector<IPNet> rng_;
  std::once_flag init_;
};

// The host part of "host:port" or "[v6]:port"; none when it has no port.
std::optional<std::string_view> SplitHost(std::string_view hostport);

}  // namespace vusk
