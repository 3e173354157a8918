/*
 * Recognizes and parses a PROXY protocol header at the start of a connection. ParseProxyHeader
 * compares the first bytes with both version signatures and returns NeedMore while they are still
 * a prefix of one. It then passes them to v1 for the text form or v2 for the binary form. Each
 * fills ProxyHeader with the header's length, so the caller can skip it, and with the client's
 * source as "ip:port", left empty when the header names no client.
 */
#include "net/proxy_protocol.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <vector>

namespace net {

namespace {

constexpr std::string_view kV1 = "PROXY ";
constexpr std::string_view kV2 = std::string_view("\r\n\r\n\0\r\nQUIT\n", 12);

// Accepts 1 to 5 digits with no leading zero, up to 65535, and from_chars must consume every
// character: "0" passes, while "0443" and "65536" fail.
bool port(std::string_view s, unsigned& out) {
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out <= 65535;
}

// An address in its canonical text, or nothing when `s` is not one of `af`.
std::optional<std::string> address(int af, std::string_view s) {
  // Parsing and printing back gives the canonical text and also rejects an address of the other
  // family.
  unsigned char raw[16];
  const std::string text(s);
  if (::inet_pton(af, text.c_str(), raw) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  ::inet_ntop(af, raw, out, sizeof out);
  return std::string(out);
}

std::string joined(int af, const std::string& addr, unsigned p) {
  return (af == AF_INET6 ? "[" + addr + "]" : addr) + ":" + std::to_string(p);
}

ProxyParse v1(std::string_view bytes, ProxyHeader& out) {
  const std::size_t end = bytes.find("\r\n");
  // Without a CRLF, more bytes can help only while the input is still under the 107-byte limit of
  // a v1 line.
  if (end == std::string_view::npos) return bytes.size() < 107 ? ProxyParse::NeedMore : ProxyParse::Invalid;
  if (end + 2 > 107) return ProxyParse::Invalid;
  std::vector<std::string_view> f;
  // Fields are split on single spaces after "PROXY "; two spaces in a row give an empty field,
  // which the checks below reject.
  for (std::string_view line = bytes.substr(kV1.size(), end - kV1.size()); !line.empty();) {
    const std::size_t sp = line.find(' ');
    f.push_back(line.substr(0, sp));
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  }
  // length is set before the fields are checked, so UNKNOWN, with any fields after it, still
  // reports how much to skip.
  out = ProxyHeader{end + 2, std::nullopt};
  if (!f.empty() && f[0] == "UNKNOWN") return ProxyParse::Done;
  if (f.size() != 5 || (f[0] != "TCP4" && f[0] != "TCP6")) return ProxyParse::Invalid;
  const int af = f[0] == "TCP4" ? AF_INET : AF_INET6;
  unsigned sport = 0, dport = 0;
  const auto src = address(af, f[1]);
  // The destination address is checked but not kept.
  if (!src || !address(af, f[2]) || !port(f[3], sport) || !port(f[4], dport)) return ProxyParse::Invalid;
  out.source = joined(af, *src, sport);
  return ProxyParse::Done;
}

ProxyParse v2(std::string_view bytes, ProxyHeader& out) {
  if (bytes.size() < 16) return ProxyParse::NeedMore;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned version = b(12) >> 4, command = b(12) & 15, family = b(13) >> 4, transport = b(13) & 15;
  // Bytes 14 and 15 hold the big-endian length of what follows the 16-byte fixed part; a length of
  // 12 gives a header of 28.
  const std::size_t len = (std::size_t(b(14)) << 8) | b(15);
  // The size cap is checked before waiting for more bytes, so a header claiming more than
  // kMaxProxyHeader is rejected at once.
  if (version != 2 || command > 1 || 16 + len > kMaxProxyHeader) return ProxyParse::Invalid;
  if (bytes.size() < 16 + len) return ProxyParse::NeedMore;
  out = ProxyHeader{16 + len, std::nullopt};
  // The skipped bytes still count in length, so the caller passes over them.
  if (command == 0 || transport != 1) return ProxyParse::Done;  // LOCAL, or not a stream
  const char* a = bytes.data() + 16;
  char text[INET6_ADDRSTRLEN];
  if (family == 1 && len >= 12) {
    ::inet_ntop(AF_INET, a, text, sizeof text);
    // The source port sits big-endian at offset 8 of the IPv4 block, after both addresses.
    out.source = joined(AF_INET, text, (unsigned(b(16 + 8)) << 8) | b(16 + 9));
  } else if (family == 2 && len >= 36) {
    ::inet_ntop(AF_INET6, a, text, sizeof text);
    out.source = joined(AF_INET6, text, (unsigned(b(16 + 32)) << 8) | b(16 + 33));
  } else if (family == 1 || family == 2) {
    return ProxyParse::Invalid;  // too short for its addresses
  }
  return ProxyParse::Done;
}

}  // namespace

ProxyParse ParseProxyHeader(std::string_view bytes, ProxyHeader& out) {
  // Enough to tell the versions apart, and anything else from both.
  const std::size_t seen = std::min(bytes.size(), kV2.size());
  // maybeV1 compares at most kV1's six bytes and maybeV2 at most twelve, so "PRO" still fits v1
  // and yields NeedMore.
  const bool maybeV1 = kV1.substr(0, std::min(seen, kV1.size())) == bytes.substr(0, std::min(seen, kV1.size()));
  const bool maybeV2 = kV2.substr(0, seen) == bytes.substr(0, seen);
  if (!maybeV1 && !maybeV2) return ProxyParse::Invalid;
  if (maybeV1 && bytes.size() >= kV1.size()) return v1(bytes, out);
  if (maybeV2 && bytes.size() >= kV2.size()) return v2(bytes, out);
  return ProxyParse::NeedMore;
}

}  // namespace net
