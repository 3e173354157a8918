/*
 * Checks ParseProxyHeader against a table of byte strings, each with its expected result and, for
 * Done, the header length and source. The v2 helper builds a binary header from the signature, a
 * command byte, a family byte and a two-byte big-endian length of the address block. Cases cover
 * complete headers followed by request bytes and input cut short at several points. They also
 * cover lines and blocks that are malformed or too long, and traffic that is not a PROXY header at
 * all.
 */
#include "net/proxy_protocol.h"

#include <gtest/gtest.h>

namespace net {
namespace {

std::string v2(std::string_view command, std::string_view family, std::string_view addresses) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += command;
  h += family;
  // The length goes high byte first, the order v2 reads it in.
  h += static_cast<char>(addresses.size() >> 8);
  h += static_cast<char>(addresses.size() & 0xff);
  return h + std::string(addresses);
}

TEST(ProxyProtocol, ReadsBothVersions) {
  const std::string v6(
      "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01"
      "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x02"
      "\x01\xbb\x00\x50",
      36);
  const struct {
    std::string bytes;
    ProxyParse want;
    std::size_t length;
    const char* source;  // nullptr: none
  } cases[] = {
      {"PROXY TCP4 192.0.2.1 192.0.2.2 56324 443\r\nGET", ProxyParse::Done, 42, "192.0.2.1:56324"},
      {"PROXY TCP6 2001:db8::1 2001:db8::2 443 80\r\n", ProxyParse::Done, 43, "[2001:db8::1]:443"},
      {"PROXY UNKNOWN\r\n", ProxyParse::Done, 15, nullptr},
      {"PROXY UNKNOWN ffff:f::1 ffff:f::2 1 2\r\n", ProxyParse::Done, 39, nullptr},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 56324", ProxyParse::NeedMore, 0, nullptr},
      {"PRO", ProxyParse::NeedMore, 0, nullptr},
      {"\r\n\r\n\0", ProxyParse::NeedMore, 0, nullptr},
      {"GET / HTTP/1.1\r\n", ProxyParse::Invalid, 0, nullptr},
      {"\x16\x03\x01\x02\x00", ProxyParse::Invalid, 0, nullptr},  // a TLS hello
      {"PROXY TCP4 192.0.2.1 192.0.2.2 56324 443 x\r\n", ProxyParse::Invalid, 0, nullptr},
      {"PROXY TCP4 2001:db8::1 192.0.2.2 1 2\r\n", ProxyParse::Invalid, 0, nullptr},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 65536 443\r\n", ProxyParse::Invalid, 0, nullptr},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 0443 443\r\n", ProxyParse::Invalid, 0, nullptr},
      {"PROXY " + std::string(120, 'x'), ProxyParse::Invalid, 0, nullptr},
      {v2("\x21", "\x11", std::string("\xc0\x00\x02\x01\xc0\x00\x02\x02\xdc\x04\x01\xbb", 12)) + "GET",
       ProxyParse::Done, 28, "192.0.2.1:56324"},
      {v2("\x21", "\x21", v6), ProxyParse::Done, 52, "[2001:db8::1]:443"},
      {v2("\x20", std::string_view("\0", 1), ""), ProxyParse::Done, 16, nullptr},        // LOCAL
      {v2("\x21", "\x12", std::string(12, '\1')), ProxyParse::Done, 28, nullptr},         // UDP
      {v2("\x21", "\x11", std::string(12, '\1')).substr(0, 20), ProxyParse::NeedMore, 0, nullptr},
      {v2("\x21", "\x11", std::string(8, '\1')), ProxyParse::Invalid, 0, nullptr},        // too short
      {v2("\x11", "\x11", std::string(12, '\1')), ProxyParse::Invalid, 0, nullptr},       // version 1 in v2
      {v2("\x21", "\x11", std::string(2000, '\1')), ProxyParse::Invalid, 0, nullptr},     // too long
  };
  for (const auto& c : cases) {
    ProxyHeader h;
    // Printing the bytes identifies the failing row, since the table rows carry no labels.
    EXPECT_EQ(ParseProxyHeader(c.bytes, h), c.want) << testing::PrintToString(c.bytes);
    // Length and source are checked only on Done, since other results make no promise about them.
    if (c.want != ProxyParse::Done) continue;
    EXPECT_EQ(h.length, c.length) << testing::PrintToString(c.bytes);
    // value_or maps a missing source to "(none)", so one comparison covers both nullptr rows and
    // real addresses.
    EXPECT_EQ(h.source.value_or("(none)"), c.source ? c.source : "(none)") << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace net
