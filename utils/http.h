// Request functions for the user-management service (UMS).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/url.h"
#include "ozk/error.h"

namespace utils {

// Receives the body of a 200 answer; a failure it raises is the call's.
using BodyProc = std::function<void(std::string_view body)>;

using Deadline = std::chrono::steady_clock::time_point;

// One HTTP call: POST sends `args` as a form body; GET and DELETE replace
// the URL query's values name by name with `args`. Without a deadline the
// call may take 9 seconds. A status other than 200 fails with the status
// line ("404 Not Found"); other methods fail with a 400 reply.
ozk::Err HttpReq(std::optional<Deadline> deadline, std::string_view method, const std::string& url,
                 const net::Values& args, const BodyProc& proc);

// One UMS operation: the answer must be a reply envelope with code 200; its
// data, with keys lower-cased, goes to `out` when given. Another code is
// logged without parameter values and returned as the error.
ozk::Err ZivReq(std::string_view method, const std::string& url, const net::Values& args,
                nlohmann::json* out = nullptr);

}  // namespace utils
