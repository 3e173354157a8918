// Media types and dispositions: "text/html; charset=utf-8",
// "form-data; name=file; filename="a.txt"".
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "ozk/error.h"

namespace net {

struct MediaType {
  std::string type;                           // lower case
  std::map<std::string, std::string> params;  // lower-case names
};

// Parses a Content-Type or Content-Disposition value (RFC 2045, with RFC
// 2231 continuations and charset-encoded values). Raises ozk::Error with
// "mime: no media type", "mime: expected slash after first token",
// "mime: expected token after slash", "mime: unexpected content after media
// subtype", "mime: invalid media parameter" or "mime: duplicate parameter
// name".
MediaType ParseMediaType(std::string_view v);

// The same, returning the failure. On "mime: invalid media parameter" `out`
// still holds the type (without parameters); on other failures it is empty.
ozk::Err ParseMediaType(std::string_view v, MediaType& out);

}  // namespace net
