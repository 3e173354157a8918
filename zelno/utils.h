// Small process helpers shared across the program.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ozk/format.h"

namespace zelno {

namespace detail {
[[noreturn]] void ExitNow(int code, std::string_view message, bool has_message);
std::string TrimFormat(std::string_view format);
}  // namespace detail

// Ends the process at once with `code`: prints nothing.
// Codes other than 0 pause 2 seconds first, so that a supervisor restarting
// the program does not spin.
[[noreturn]] inline void exit(int code) { detail::ExitNow(code, {}, false); }

// Prints `format` (trimmed, one newline added) with `args` to standard error
// first; pending clean-up of the caller does not run.
template <class... A>
[[noreturn]] void exit(int code, std::string_view format, const A&... args) {
  detail::ExitNow(code, ozk::Sprintf(detail::TrimFormat(format), args...), true);
}

// Joins and cleans paths lexically, without a trailing slash (except "/")
// and with "." for an empty result; an absolute later part is still joined
// under the earlier ones.
std::string joinPath(std::string_view a, std::string_view b);
std::string cleanPath(std::string_view p);

// Runs a program found on PATH with its standard streams on the null
// device and waits for it. A failure to start raises
// exec: "<name>": <reason>; an exit status other than 0 and `ok` raises
// "exit status N".
void runCommand(const std::vector<std::string>& argv, std::initializer_list<int> ok = {});

// A wait status as text: "exit status N" or "signal: killed".
std::string waitStatusText(int status);

// URL-safe Base64 without padding.
std::string base64Url(std::span<const unsigned char> bytes);

// 22 characters of URL-safe Base64 (no padding) from 16 bytes of the
// cryptographic random source; a failure of the source raises.
std::string randomToken();

// Absolute, symlink-free path of the running executable; failures raise.
std::string self();

}  // namespace zelno
