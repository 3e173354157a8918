/*
 * Runs a program or a function in a forked child and collects its stdout, stderr, exit status and
 * running time. Spawn makes close-on-exec pipes, forks, and points the child's fds 1 and 2 at
 * their write ends. In the parent, Collect polls both read ends until each reaches EOF or the
 * deadline passes, kills the child on timeout, then reaps it. Run and Fork differ only in what the
 * child does; Which searches PATH for an executable.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace testutil {
namespace {

Outcome Collect(pid_t pid, int out_fd, int err_fd, std::chrono::steady_clock::time_point start,
                std::chrono::seconds limit) {
  Outcome o;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  const auto deadline = start + limit;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // A failed poll, such as one cut short by a signal, retries, and the time left is recomputed
    // on each round.
    if (::poll(fds, 2, int(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR lead to a read too, so that a stream at EOF gets closed even when it
      // never had data.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, std::size_t(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  // For example, a child killed by SIGKILL (9) gives 137.
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  o.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return o;
}

template <class Child>
Outcome Spawn(Child&& child, std::chrono::seconds limit) {
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe fds out of an exec'd program; the copies dup2 makes on fds 1 and 2 do
  // not carry the flag, so they survive exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    child();
    // Reached only when the child callable returns; in Run that means execv failed. _Exit skips
    // the atexit handlers copied from the parent.
    std::_Exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The write ends must be closed first: otherwise the parent's copies keep the pipes open, no EOF
  // arrives, and Collect waits until the limit.
  return Collect(pid, out[0], err[0], start, limit);
}

}  // namespace

Outcome Run(const std::vector<std::string>& argv, const std::string& cwd, std::chrono::seconds limit) {
  return Spawn(
      [&] {
        // 126 tells a failed chdir apart from a failed exec (127).
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) std::_Exit(126);
        std::vector<char*> args;
        // execv does not search PATH, so argv[0] must be a path; Which can supply it.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
      },
      limit);
}

std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    // With PATH "/usr/bin:/bin" and name "ls", this tries "/usr/bin/ls", then "/bin/ls".
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
  }
  return "";
}

Outcome Fork(const std::function<void()>& body, std::chrono::seconds limit) {
  return Spawn(
      [&] {
        body();
        std::_Exit(0);
      },
      limit);
}

}  // namespace testutil
