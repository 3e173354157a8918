// Pieces of an HTTP answer that the HTTP/1.1 and HTTP/2 servers share.
#pragma once

#include <string_view>

namespace net {

// The Date header's value for now, made once a second per thread; valid
// until the thread's next call.
std::string_view HttpDate();

// False for statuses whose answers carry no body (1xx, 204, 304).
bool BodyAllowed(int status);

// The media type of a body nobody named, from its first bytes: HTML, a few
// well-known formats, UTF-8 text or bytes.
std::string_view SniffType(std::string_view body);

}  // namespace net
