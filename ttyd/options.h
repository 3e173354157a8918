// The command line of ttyd: options first, then the command to run for every
// browser terminal with its arguments.
//
//   ttyd [-i IFACE] [-p PORT] [-W] [-a [-E]] [-w DIR] [-m N] [-R SECONDS] [--] COMMAND [ARG...]
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ttyd {

inline constexpr const char* kVersion = "1.0.0";

struct Options {
  // The IPv4 address to listen on, resolved from -i (an interface name or an
  // address); the loopback address unless given.
  std::string address = "127.0.0.1";
  int port = 0;  // 0: the system picks one
  bool writable = false;   // -W: browser input reaches the terminal
  bool url_args = false;   // -a: the page's `arg` parameters are appended to the command
  // -E: with -a, the parameters go into the command's environment as
  // TTYD_ARGC and TTYD_ARG1..N instead of its arguments, which every local
  // user can read.
  bool env_args = false;
  std::string cwd;         // -w: the command's working directory; "" keeps ttyd's
  int max_clients = 0;     // -m: clients at once; 0 means no limit
  // -R: seconds a terminal whose connection broke (no close from the page)
  // waits for the page to come back; 0: it ends at once.
  int reconnect = 0;
  std::vector<std::string> command;
};

// The outcome of parsing: options to run with, or an exit status with the
// text to print (help and version on standard output, usage errors on
// standard error).
struct Parsed {
  std::optional<Options> options;
  int status = 0;
  std::string out, err;
};

// Parses the arguments after the program name. Option parsing stops at the
// first argument that is not an option (or after "--"): the rest is the
// command, whose own options stay its own.
Parsed ParseArgs(const std::vector<std::string>& args);

// The IPv4 address of an interface ("lo" -> "127.0.0.1"); an IPv4 address
// stands for itself. Raises for an unknown interface or one without IPv4.
std::string InterfaceAddress(const std::string& name);

}  // namespace ttyd
