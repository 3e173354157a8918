// The command line as the parser takes it. Kept apart from the dispatch in
// Main: the parser is a large header library, and a logged stack that passes
// through Main would otherwise have to read its whole line table.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace zelno {

// `sessions`: which recordings to list, or the one to convert.
struct SessionsArgs {
  std::string user, host, since, until, grep;
  bool json = false;
  std::string cast;  // sessions cast PATH
};

struct CommandLine {
  enum class Command { Greet, Escort, Version, Sessions, AuditVerify };
  Command command = Command::Version;
  std::string config;  // -c, --config; empty when not given
  std::string cookie;  // escort: session cookie
  std::string window;  // escort: browser window id
  SessionsArgs sessions;
  std::vector<std::string> auditFiles;  // audit verify: the files, default the whole trail
};

// The parsed line, or the exit status when the parser answered itself (help
// printed: 0; a refused line, reported on standard error: 1).
std::variant<CommandLine, int> parseCommandLine(int argc, char** argv);

}  // namespace zelno
