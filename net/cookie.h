// HTTP cookies: reading the Cookie header of a request and writing the value
// of a Set-Cookie header.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/headers.h"

namespace net {

struct Cookie {
  enum class SameSite { Default, Lax, Strict, None };

  std::string name, value, path, domain;
  std::optional<std::chrono::system_clock::time_point> expires;
  // Above 0: Max-Age in seconds; below 0: "Max-Age=0" (delete now); 0: none.
  int max_age = 0;
  bool secure = false, http_only = false;
  SameSite same_site{};
  // The value arrived in double quotes; String() puts them back.
  bool quoted = false;

  // The Set-Cookie header value, "name=value; Path=/; HttpOnly; Secure".
  // Bytes that a cookie value or path cannot hold are dropped, a domain
  // that is not a host name or IPv4 address is left out, and a cookie with
  // an invalid name gives "".
  std::string String() const;
};

// The cookies of all "Cookie" header fields, in the order sent (so the first
// of a name comes first). Pairs with an invalid name or value are skipped;
// double quotes around a value are removed. With a filter, only cookies of
// that name are returned.
std::vector<Cookie> ReadCookies(const Headers& h, std::string_view filter = {});

}  // namespace net
