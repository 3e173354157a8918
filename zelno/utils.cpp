#include "zelno/utils.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ozk/assert.h"
#include "ozk/logging.h"

namespace zelno {
namespace detail {

std::string TrimFormat(std::string_view format) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = format.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "\n";
  const auto last = format.find_last_not_of(kSpace);
  return std::string(format.substr(first, last - first + 1)) + "\n";
}

void ExitNow(int code, std::string_view message, bool has_message) {
  if (has_message) ozk::Stderr()->Write(message);
  if (code != 0) std::this_thread::sleep_for(std::chrono::seconds(2));
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace detail

std::string cleanPath(std::string_view p) {
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(std::string(a) + "/" + std::string(b));
}

std::string self() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  ozk::Assert(ec, "readlink /proc/self/exe");
  const auto real = std::filesystem::canonical(exe, ec);
  ozk::Assert(ec, "lstat " + exe.string());
  return real.string();
}

}  // namespace zelno
