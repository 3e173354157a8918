/*
 * Runs one SSH connection to a configured host under the `script` recorder and files the recording
 * in a log tree split by day and host. connectServer finds the host and fetches the password, then
 * calls connect. connect builds the directory with sessionDir and mkdirAll, picks an unused file
 * base with recordingBase, and runs `script` over sshCommand through runOnTerminal. A started and
 * an ended audit event bracket the run, the ended one built by endedFields. shellQuote keeps login
 * and address one shell word each inside the command `script` hands to the shell.
 */
#include "zelno/connect.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "audit/trail.h"
#include "ozk/ozk.h"
#include "zelno/conf.h"
#include "zelno/control.h"
#include "zelno/login.h"
#include "zelno/memory.h"
#include "zelno/utils.h"

namespace zelno {
namespace {

bool plainShellChar(char c) {
  // Only ASCII letters and digits pass here; bytes of UTF-8 text such as "张三" fall through and get
  // quoted.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

// Creates `dir` and its missing parents with mode 0750, whatever the umask:
// recordings hold everything the target printed.
void mkdirAll(const std::string& dir) {
  // Each pass ends `part` at the next '/', so "/l/sessions" makes "/l", then "/l/sessions"; find
  // returns npos at the end, the whole path is made, and the loop returns before ++pos could wrap.
  for (std::size_t pos = 1;; ++pos) {
    pos = dir.find('/', pos);
    const std::string part = dir.substr(0, pos);
    // chmod follows a successful mkdir because the umask may have cleared bits; directories that
    // already exist keep their mode.
    if (::mkdir(part.c_str(), 0750) == 0) {
      ::chmod(part.c_str(), 0750);
    } else {
      const int err = errno;
      struct stat st {};
      // An existing non-directory is reported as ENOTDIR, which the tests see as "mkdir <path>:
      // not a directory".
      if (err != EEXIST || ::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw ozk::SysError(err == EEXIST ? ENOTDIR : err, "mkdir " + part);
      }
    }
    if (pos == std::string::npos) return;
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat, so a dangling symlink also counts as taken.
  return ::lstat(path.c_str(), &st) == 0;
}

// Interrupt and quit keys typed while `script` has not yet taken the
// terminal reach the whole foreground group: they must not end the escort.
class IgnoreInterrupts {
 public:
  // The previous actions are saved in int_ and quit_ and put back by the destructor.
  IgnoreInterrupts() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ign, &int_);
    ::sigaction(SIGQUIT, &ign, &quit_);
  }
  ~IgnoreInterrupts() {
    ::sigaction(SIGINT, &int_, nullptr);
    ::sigaction(SIGQUIT, &quit_, nullptr);
  }
  IgnoreInterrupts(const IgnoreInterrupts&) = delete;
  IgnoreInterrupts& operator=(const IgnoreInterrupts&) = delete;

 private:
  struct sigaction int_ {};
  struct sigaction quit_ {};
};

// Runs a program found on PATH on the escort's own terminal, with the
// escort's environment and TERM=xterm-256color, and waits for it.
void runOnTerminal(const std::vector<std::string>& argv) {
  std::vector<std::string> env;
  // Every variable but TERM is copied, so the one TERM added next is the only one.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TERM=")) env.emplace_back(*e);
  }
  env.emplace_back("TERM=xterm-256color");
  std::vector<char*> args, envp;
  // The char pointers point into `argv` and `env`, which outlive the spawn.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const IgnoreInterrupts ignore;
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Without these defaults the child would inherit the ignored SIGINT and SIGQUIT across exec, and
  // Ctrl-C could not reach `ssh`.
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), envp.data());
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ozk::Raise(ozk::Sprintf("exec: %q: %s", argv[0],
                            rc == ENOENT ? std::string("executable file not found in $PATH")
                                         : std::string(ozk::ErrnoCategory().message(rc))));
  }
  ReturnFreedMemory();
  int status = 0;
  // The wait is retried only on EINTR; any other failure is raised.
  while (::waitpid(pid, &status, 0) < 0) {
    ozk::Assert(errno == EINTR, "wait: %s", ozk::ErrnoCategory().message(errno));
  }
  // A signal or nonzero status is raised as its text, e.g. "exit status 255".
  ozk::Assert(WIFEXITED(status) && WEXITSTATUS(status) == 0, waitStatusText(status));
}

}  // namespace

std::string shellQuote(std::string_view s) {
  // Empty input is never plain, so it becomes '' and stays one word.
  bool plain = !s.empty();
  for (char c : s) plain = plain && plainShellChar(c);
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    // A quote closes the quoted run, adds an escaped quote and reopens: "o'neil" gives
    // 'o'\''neil'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string sshCommand(std::string_view login, std::string_view addr) {
  return "stty sane; ssh -l " + shellQuote(login) + " " + shellQuote(addr);
}

std::string sessionDir(const std::string& logDir, const std::tm& start, const std::string& name) {
  // One plain component keeps the log inside <logDir>/sessions/<date>.
  ozk::Assert(!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                  name.find('\0') == std::string::npos,
              "invalid host name %q for the session log", name);
  char date[16];
  std::strftime(date, sizeof date, "%Y/%m/%d", &start);
  return joinPath(joinPath(logDir, "sessions"), std::string(date) + "/" + name);
}

std::string recordingBase(const std::string& dir, const std::tm& start, const std::string& login, pid_t pid) {
  ozk::Assert(login.find('/') == std::string::npos && login.find('\0') == std::string::npos,
              "invalid login %q for the session log", login);
  char hms[8];
  std::strftime(hms, sizeof hms, "%H%M%S", &start);
  const std::string base = dir + "/" + hms + "_" + login + "." + std::to_string(pid);
  std::string candidate = base;
  // Either file being present counts as taken, so a half-written earlier recording is not
  // overwritten either.
  for (int n = 2; exists(candidate + ".script") || exists(candidate + ".timing"); ++n) {
    candidate = base + "-" + std::to_string(n);
  }
  return candidate;
}

namespace {

// What the trail keeps of an ended connection: how it ended, how long it
// took, and the size and SHA-256 of both files of its recording, so that a
// later change to them shows.
nlohmann::ordered_json endedFields(nlohmann::ordered_json fields, const std::string& base, const ozk::Err& ended,
                                   std::chrono::steady_clock::duration took) {
  fields["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  // `ended` is the error caught around the run; a null one means `script` exited 0.
  fields["result"] = ended ? "failed" : "ok";
  if (ended) fields["reason"] = std::string(ended.Text());
  std::uint64_t size = 0;
  for (const char* ext : {".script", ".timing"}) {
    struct stat st{};
    // A missing file adds 0 to the size.
    if (::stat((base + ext).c_str(), &st) == 0) size += std::uint64_t(st.st_size);
  }
  fields["size"] = size;
  for (const auto& [ext, key] : {std::pair{".script", "script_sha256"}, std::pair{".timing", "timing_sha256"}}) {
    try {
      fields[key] = audit::Sha256OfFile(base + ext);
    } catch (const std::exception&) {
      fields[key] = nullptr;
    }
  }
  return fields;
}

}  // namespace

ozk::Err connect(const std::string& login, const std::string& addr, const std::string& name) {
  return ozk::Catch(
      [](ozk::Err err) {
        // The handler prints and returns the error, so callers get it back instead of an
        // exception.
        if (err) ozk::Stderr()->Write("connect: " + std::string(err.Text()) + "\n");
        return err;
      },
      [&] {
        const std::time_t now = std::time(nullptr);
        std::tm start{};
        ::localtime_r(&now, &start);
        const std::string dir = sessionDir(Config().Logging.Path, start, name);
        mkdirAll(dir);
        const std::string base = recordingBase(dir, start, login, ::getpid());
        const std::string& cookie = Session().Cookie;
        const nlohmann::ordered_json who = {{"login", login},
                                            {"host", name},
                                            {"addr", addr},
                                            {"recording", base.substr(Config().Logging.Path.size() + 1)}};
        auditEvent(cookie, "connection.started", who);
        const auto began = std::chrono::steady_clock::now();
        // Caught here so the ended event is sent even when the run fails; the error is rethrown
        // afterwards for the outer handler.
        const ozk::Err ended = ozk::Catch([&] {
          // -T writes timing to its own file, -q quiets script's messages, -e returns ssh's exit
          // status, -f flushes output as it comes, -c runs the command.
          runOnTerminal({"script", "-T", base + ".timing", "-qefc", sshCommand(login, addr), base + ".script"});
        });
        auditEvent(cookie, "connection.ended", endedFields(who, base, ended, std::chrono::steady_clock::now() - began));
        if (ended) ended.Throw();
      });
}

void connectServer(const std::string& name) {
  const EscortSession& s = Session();
  const auto [code, err] = getAccess(s.Token);
  // A failed password fetch ends the process with status 1 before anything reaches the window.
  if (err) exit(1, "getAccess: %v", err);

  const HostEntry* host = nullptr;
  for (const auto& h : Config().Hosts) {
    // Names match exactly, so "WEB1" does not find "web1".
    if (h.name == name) {
      host = &h;
      break;
    }
  }
  if (host == nullptr || host->addr.empty()) exit(2, "服务器'%s'不存在", name);

  // Stopped while connected and restarted with 300 after; connect returns its error instead of
  // throwing, so the title is always cleared and the countdown always restarted.
  stopTicker();
  auditEvent(s.Cookie, "otp.issued", {{"login", s.Login}, {"host", name}});
  // 93m shows the password in bright yellow and 0m resets the colour.
  ozk::Stdout()->Write("您的一次性登录密码为: \x1b[93m" + code + "\x1b[0m\n");
  notifyEvent(s.Cookie, s.Window, name);
  connect(s.Login, host->addr, name);
  notifyEvent(s.Cookie, s.Window, "");
  startTicker(300);
}

}  // namespace zelno
