// Commands in pseudo-terminals of their own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "safefs/safefs.h"

namespace ttyd {

struct WindowSize {
  unsigned short rows = 24;
  unsigned short cols = 80;
};

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] is searched in PATH unless it holds a slash
  std::vector<std::string> env;   // "NAME=value" entries
  std::string dir;                // working directory; "" keeps ours
  WindowSize size;
};

// A command running as the leader of a new session whose controlling
// terminal is a fresh pseudo-terminal; its standard input, output and error
// are that terminal. Both descriptors are close-on-exec.
struct PtyProcess {
  safefs::UniqueFd master;  // our side of the terminal
  safefs::UniqueFd pidfd;   // readable once the process has ended
  pid_t pid = -1;
};

// Starts the command with default signal handling, an empty signal mask and
// no descriptors but 0, 1 and 2. Raises with the system's reason when the
// command cannot be started ("nosuch: no such file or directory").
PtyProcess SpawnInPty(const SpawnRequest& req);

// Sends `sig` to the process of a pidfd; the pidfd names that very process
// even after its id has been reused, so a late signal hits nobody else.
void SignalProcess(int pidfd, int sig);

// Sets the terminal's size; its foreground processes get SIGWINCH.
void SetWindowSize(int master, WindowSize size);

// Our environment with TERM set to xterm-256color, as the browser's
// terminal understands it.
std::vector<std::string> TerminalEnvironment();

// Names of the page's arguments in a command's environment: TTYD_ARGC and
// TTYD_ARG1...; the terminal environment never inherits any.
inline constexpr const char* kArgEnvPrefix = "TTYD_ARG";

// Appends TTYD_ARGC=<n> and TTYD_ARG<i>=<args[i-1]> to `env`.
void AddArgEnvironment(std::vector<std::string>& env, const std::vector<std::string>& args);

// `dir` when it is a directory we may enter, "/" otherwise; "" stays "".
std::string UsableDirectory(const std::string& dir);

}  // namespace ttyd
