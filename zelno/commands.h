// The sub-commands of the executable.
#pragma once

#include <string>
#include <vector>

#include "ozk/error.h"
#include "zelno/cmdline.h"

namespace zelno {

struct CmdGreet {
  ozk::Err Run(const std::string& config);
};

struct CmdEscort {
  std::string Cookie;  // session cookie
  std::string Window;  // browser window id
  ozk::Err Run(const std::string& config);
};

struct CmdSessions {
  SessionsArgs Args;
  ozk::Err Run(const std::string& config);
};

struct CmdAuditVerify {
  std::vector<std::string> Files;
  ozk::Err Run(const std::string& config);
};

struct CmdVersion {
  void Run();
};

// Parses the command line and runs the chosen command; returns the exit
// status for rejected command lines and help, and never returns after a
// command failed (exit 1 with "zelno: error: %v").
int Main(int argc, char** argv);

}  // namespace zelno
