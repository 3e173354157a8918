/*
 * Shared helpers in this file end the process with an optional message, clean and join paths
 * lexically, and run a program with its streams on the null device. Others turn a wait status into
 * text, resolve the running executable, and make URL-safe random tokens. The two exit overloads in
 * the header both funnel into ExitNow. runCommand and the terminal watcher both report failed
 * waits through waitStatusText.
 */
#include "zelno/utils.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ozk/assert.h"
#include "ozk/logging.h"

namespace zelno {
namespace detail {

// A format of only whitespace gives just "\n". For example, "  hi %v\n" becomes "hi %v\n".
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
  // std::_Exit skips the flushing of stdio buffers, so pending output is flushed here.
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

void runCommand(const std::vector<std::string>& argv, std::initializer_list<int> ok) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Like the command runners operators know: the program talks to the
  // null device, only its exit status counts.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // Standard input is opened read-only, while output and error are opened write-only.
  for (int fd = 0; fd <= 2; ++fd)
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number rather than setting errno. ENOENT gets the PATH wording.
  if (rc != 0) {
    ozk::Raise(ozk::Sprintf("exec: %q: %s", argv[0],
                            rc == ENOENT ? std::string("executable file not found in $PATH")
                                         : std::string(ozk::ErrnoCategory().message(rc))));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) ozk::Assert(errno == EINTR, "wait: %s", ozk::ErrnoCategory().message(errno));
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 0) return;
    // The `ok` codes apply only to a normal exit; a signal death always raises.
    for (int c : ok)
      if (c == code) return;
  }
  ozk::Raise(waitStatusText(status));
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return ozk::Sprintf("exit status %d", WEXITSTATUS(status));
  std::string name = WIFSIGNALED(status) ? ::strsignal(WTERMSIG(status)) : "unknown";
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = char(name[0] - 'A' + 'a');
  return "signal: " + name;
}

std::string self() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  ozk::Assert(ec, "readlink /proc/self/exe");
  const auto real = std::filesystem::canonical(exe, ec);
  ozk::Assert(ec, "lstat " + exe.string());
  return real.string();
}

std::string base64Url(std::span<const unsigned char> raw) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // For 16 bytes the reservation is (64+2)/3 = 22 characters.
  out.reserve((raw.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const unsigned char b : raw) {
    // Before the shift, `bits` is at most 5, so at most 13 low bits matter. High bits lost to
    // overflow are never read.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // Leftover bits are padded with zeros on the right. For example, 16 bytes give 21 full
  // characters (126 bits), and the last 2 bits, shifted by 4, make the 22nd.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string randomToken() {
  std::array<unsigned char, 16> raw{};
  ozk::Assert(RAND_bytes(raw.data(), int(raw.size())) == 1, "crypto/rand: random source failed");
  return base64Url(raw);
}

}  // namespace zelno
