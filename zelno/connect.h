// Recorded SSH connections: the one-time password, `ssh` run inside
// `script`, and the session-log tree the recordings go to.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

#include "ozk/error.h"

namespace zelno {

// `s` as one shell word: unchanged when every character is one the shell
// takes literally (letters, digits and "@%+=:,./_-"), else single-quoted.
std::string shellQuote(std::string_view s);

// The command `script` runs: "stty sane; ssh -l LOGIN ADDR".
std::string sshCommand(std::string_view login, std::string_view addr);

// <logDir>/sessions/YYYY/MM/DD/<name> for a connection started at `start`
// (local time). A name that is not one plain path component is raised.
std::string sessionDir(const std::string& logDir, const std::tm& start, const std::string& name);

// <dir>/HHMMSS_<login>.<pid>, the base of the two recording files. When a
// recording of that name is already there (a second connection within the
// same second), "-2", "-3", ... is appended so that none is overwritten. A
// login holding "/" is raised.
std::string recordingBase(const std::string& dir, const std::tm& start, const std::string& login, pid_t pid);

// Runs one recorded SSH connection on the escort's terminal and returns
// when it ends. A failure (no directory, no `script`, a status other than
// 0) is printed as "connect: <error>" on standard error, logged and
// returned.
ozk::Err connect(const std::string& login, const std::string& addr, const std::string& name);

// The menu's connect command: fetches and shows the one-time password,
// connects to the configured host `name` (exact match) with the idle
// countdown stopped and the browser title showing the host, then restarts
// the countdown. No password ends the process with status 1, an unknown
// host with status 2.
void connectServer(const std::string& name);

}  // namespace zelno
