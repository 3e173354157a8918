// Boost.Asio as the HTTP layer uses it. Boost 1.74's awaitable.hpp uses
// std::exchange without including <utility>, so <utility> comes first.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace net {
namespace asio = boost::asio;
using error_code = boost::system::error_code;
}  // namespace net
