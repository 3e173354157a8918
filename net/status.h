// Standard reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace net {

// "Not Found" for 404; "" for codes without a standard phrase.
std::string_view StatusText(int code);

}  // namespace net
