#include "zelno/tty.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <thread>

#include "net/router.h"
#include "ozk/ozk.h"
#include "zelno/proc.h"
#include "zelno/utils.h"

namespace zelno {

std::vector<std::string> ttydCommand(const config& c, const std::string& exe) {
  return {c.TTYD.ExePath, "-i", "lo", "-p", "0", "-W", "-a", "-E", "-w", "/nonexistent",
          "-m", std::to_string(c.TTYD.MaxConn), "-R", std::to_string(c.TTYD.Reconnect), exe, "-c", c.file, "escort"};
}

pid_t spawnAs(const std::vector<std::string>& argv, uid_t uid, gid_t gid, const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Our environment with the entries of `env` in place of those they name;
  // built before the fork, which allows no allocation after it.
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto named = [&](const std::string& set) {
      const auto eq = set.find('=');
      return entry.starts_with(std::string_view(set).substr(0, eq + 1));
    };
    if (std::none_of(env.begin(), env.end(), named)) envp.push_back(*e);
  }
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // Room to go back up to our priority once lowered: ttyd lowers the
  // processes of a terminal that floods, and restores them when it calms.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  rlimit room{};
  const bool raise_room = errno == 0 && ::getrlimit(RLIMIT_NICE, &room) == 0 &&
                          room.rlim_cur < static_cast<rlim_t>(20 - nice);
  // Exactly that much: more would let its programs rise above ours.
  if (raise_room) room.rlim_cur = room.rlim_max = static_cast<rlim_t>(20 - nice);

  // The child reports a failed exec through this pipe; a successful exec
  // closes it.
  int report[2];
  ozk::Sys(::pipe2(report, O_CLOEXEC), "pipe");
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw ozk::SysError(err, "fork/exec " + argv[0]);
  }
  if (pid == 0) {
    ::close(report[0]);
    // Without the room (no privilege to give it) ttyd's lowered processes
    // only stay low.
    if (raise_room) (void)::setrlimit(RLIMIT_NICE, &room);
    const int null = ::open("/dev/null", O_RDWR);
    int err = 0;
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) err = errno;
    else if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) err = errno;
    else {
      ::execve(args[0], args.data(), envp.data());
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == sizeof err) {
    ::waitpid(pid, nullptr, 0);
    throw ozk::SysError(err, "fork/exec " + argv[0]);
  }
  return pid;
}

void watchTTY(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) exit(1, "zelno.greet: ttyd exit with error (%v)", ozk::ErrnoCategory().message(errno));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) exit(0);
    exit(1, "zelno.greet: ttyd exit with error (%v)", waitStatusText(status));
  }).detach();
}

void rewriteTTY(net::ProxyRequest& out, const std::string& target) {
  out.scheme = "http";
  out.host = target;
  out.host_header = target;
  if (out.path.starts_with("/tty")) out.path.erase(0, 4);
}

std::string proxyTTY(const std::string& pattern, pid_t ttyd) {
  // Another local user may run a program of that name on loopback: only the
  // process we started counts.
  const std::string ours = std::to_string(ttyd);
  std::vector<ProcListener> found;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    found = GetProcListener("ttyd");
    std::erase_if(found, [&](const ProcListener& l) { return l.PID != ours; });
    if (found.size() == 1) break;
  }
  ozk::Assert(found.size() == 1, "there must be exactly one 'ttyd' service (got %d)", found.size());
  // Always the loopback address, whatever the socket reports.
  const std::string target = ozk::Sprintf("127.0.0.1:%v", found[0].Port);
  net::DefaultRouter().Handle(pattern, net::ReverseProxy(target, [target](net::ProxyRequest& out, const net::Request&) {
                                rewriteTTY(out, target);
                              }));
  return target;
}

pid_t startTTY() {
  const config& c = Config();
  // A ttyd left by an earlier greeter runs as the service user; programs of
  // other users that happen to bear the name are theirs.
  for (const auto& l : GetProcListener("ttyd")) {
    int pid = 0;
    const auto res = std::from_chars(l.PID.data(), l.PID.data() + l.PID.size(), pid);
    struct stat st {};
    if (res.ec == std::errc() && pid > 0 && ::stat(("/proc/" + l.PID).c_str(), &st) == 0 && st.st_uid == c.uid) {
      ::kill(pid, SIGKILL);
    }
  }
  const pid_t pid = spawnAs(ttydCommand(c, self()), c.uid, c.gid, {"TMPDIR=" + escortLogDir(c)});
  watchTTY(pid);
  return pid;
}

}  // namespace zelno
