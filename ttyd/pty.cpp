/*
 * Starts a command on a fresh pseudo-terminal and offers small helpers for it: signalling through
 * a pidfd, resizing, building its environment and picking a working directory. SpawnInPty opens
 * the terminal pair and enables IUTF8 on the slave. It then has posix_spawnp start the command in
 * a new session that reopens the slave by path as descriptors 0, 1 and 2. Finally it opens a pidfd
 * for the child. The master and pidfd go back to the caller in a PtyProcess.
 */
#include "ttyd/pty.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <climits>

#include "ozk/assert.h"

extern char** environ;

namespace ttyd {
namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { ::posix_spawnattr_init(&a); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&a); }
};
struct FileActions {
  posix_spawn_file_actions_t a;
  FileActions() { ::posix_spawn_file_actions_init(&a); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&a); }
};

// The posix_spawn functions and ptsname_r report failure as a returned error number rather than
// through errno, so any nonzero result becomes a SysError.
void Check(int err, std::string_view what) {
  if (err != 0) throw ozk::SysError(err, what);
}

// The pointers borrow from `v`, which must outlive the returned vector unchanged; the trailing
// null ends the list as exec expects.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

PtyProcess SpawnInPty(const SpawnRequest& req) {
  ozk::Assert(!req.argv.empty(), "no command to run");
  int master_fd = -1, slave_fd = -1;
  winsize ws{};
  ws.ws_row = req.size.rows;
  ws.ws_col = req.size.cols;
  ozk::Sys(::openpty(&master_fd, &slave_fd, nullptr, nullptr, &ws), "openpty");
  // Owned at once so that any later throw closes both descriptors.
  safefs::UniqueFd master(master_fd), slave(slave_fd);
  ozk::Sys(::fcntl(master.get(), F_SETFD, FD_CLOEXEC), "fcntl");
  ozk::Sys(::fcntl(slave.get(), F_SETFD, FD_CLOEXEC), "fcntl");

  // Backspace erases a whole UTF-8 character in canonical mode.
  termios tio{};
  ozk::Sys(::tcgetattr(slave.get(), &tio), "tcgetattr");
  tio.c_iflag |= IUTF8;
  ozk::Sys(::tcsetattr(slave.get(), TCSANOW, &tio), "tcsetattr");

  char slave_path[PATH_MAX];
  Check(::ptsname_r(master.get(), slave_path, sizeof slave_path), "ptsname");

  // posix_spawn starts the child without copying our threads' state, so it
  // is safe in this threaded process. The child first becomes a session
  // leader; opening the terminal then makes it the controlling terminal.
  SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // SETSID makes the child a session leader; SETSIGMASK and SETSIGDEF drop any signal mask and
  // ignored handlers inherited from this process.
  Check(::posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
        "posix_spawnattr_setflags");
  Check(::posix_spawnattr_setsigmask(&attr.a, &none), "posix_spawnattr_setsigmask");
  Check(::posix_spawnattr_setsigdefault(&attr.a, &all), "posix_spawnattr_setsigdefault");

  FileActions fa;
  if (!req.dir.empty()) Check(::posix_spawn_file_actions_addchdir_np(&fa.a, req.dir.c_str()), "chdir");
  // Descriptor 0 is the terminal reopened by path, and 1 and 2 copy it; closefrom then drops every
  // other inherited descriptor.
  Check(::posix_spawn_file_actions_addopen(&fa.a, 0, slave_path, O_RDWR, 0), "open terminal");
  Check(::posix_spawn_file_actions_adddup2(&fa.a, 0, 1), "dup2");
  Check(::posix_spawn_file_actions_adddup2(&fa.a, 0, 2), "dup2");
  Check(::posix_spawn_file_actions_addclosefrom_np(&fa.a, 3), "closefrom");

  const auto argv = CStrings(req.argv);
  const auto envp = CStrings(req.env);
  pid_t pid = -1;
  Check(::posix_spawnp(&pid, argv[0], &fa.a, &attr.a, argv.data(), envp.data()), req.argv[0]);

  PtyProcess p;
  p.pid = pid;
  p.master = std::move(master);
  // Called directly: this C library's <sys/pidfd.h> lacks C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Without a pidfd the child cannot be tracked, so it is killed and reaped; errno is saved first
  // because kill and waitpid may overwrite it.
  if (pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw ozk::SysError(err, "pidfd_open");
  }
  p.pidfd.reset(pidfd);
  ozk::Sys(::fcntl(p.pidfd.get(), F_SETFD, FD_CLOEXEC), "fcntl");
  return p;
}

// The syscall's result is discarded, so a failed signal goes unnoticed.
void SignalProcess(int pidfd, int sig) { ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); }

void SetWindowSize(int master, WindowSize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ozk::Sys(::ioctl(master, TIOCSWINSZ, &ws), "TIOCSWINSZ");
}

std::vector<std::string> TerminalEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Arguments handed over in the environment are the page's alone.
    if (!entry.starts_with("TERM=") && !entry.starts_with(kArgEnvPrefix)) env.emplace_back(entry);
  }
  env.emplace_back("TERM=xterm-256color");
  return env;
}

void AddArgEnvironment(std::vector<std::string>& env, const std::vector<std::string>& args) {
  // For args {"a","b"} this appends TTYD_ARGC=2, TTYD_ARG1=a and TTYD_ARG2=b.
  env.push_back(std::string(kArgEnvPrefix) + "C=" + std::to_string(args.size()));
  for (std::size_t i = 0; i < args.size(); ++i) {
    env.push_back(std::string(kArgEnvPrefix) + std::to_string(i + 1) + "=" + args[i]);
  }
}

std::string UsableDirectory(const std::string& dir) {
  if (dir.empty()) return dir;
  struct stat st{};
  // stat follows symlinks; the path must be a directory this process may search, and any failure
  // falls back to "/".
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir.c_str(), X_OK) == 0) return dir;
  return "/";
}

}  // namespace ttyd
