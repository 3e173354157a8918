// Comma-separated token lists in header fields (Connection, Upgrade,
// Sec-WebSocket-Version).
#pragma once

#include <string_view>
#include <vector>

#include "net/headers.h"

namespace net {

// The non-empty comma-separated elements of every field of the name, with
// surrounding blanks removed.
inline std::vector<std::string_view> Tokens(const Headers& h, std::string_view name) {
  std::vector<std::string_view> out;
  for (std::string_view v : h.Values(name)) {
    while (!v.empty()) {
      const std::size_t comma = v.find(',');
      std::string_view t = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (!t.empty()) out.push_back(t);
    }
  }
  return out;
}

// True when a field of the name lists `token`, ignoring case.
inline bool HasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (std::string_view t : Tokens(h, name))
    if (EqualFold(t, token)) return true;
  return false;
}

}  // namespace net
