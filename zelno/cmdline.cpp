#include "zelno/cmdline.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

namespace zelno {

namespace {

// The arguments after the program name, reversed as the parser takes them.
// ttyd appends the page's `arg` values after "escort": they are data from
// the browser, and a guest cookie may begin with "-". The two words after
// the command are therefore moved behind "--", so that the parser takes them
// as the positional arguments whatever they look like, and never as flags.
std::vector<std::string> parserArgs(int argc, char** argv) {
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with("-")) i += (args[i] == "-c" || args[i] == "--config") ? 2 : 1;
  if (i + 2 < args.size() && args[i] == "escort") {
    std::vector<std::string> words(args.begin() + i + 1, args.begin() + i + 3);
    args.erase(args.begin() + i + 1, args.begin() + i + 3);
    args.push_back("--");
    args.insert(args.end(), words.begin(), words.end());
  }
  std::reverse(args.begin(), args.end());
  return args;
}

int refuse(int argc, char** argv, const std::string& why) {
  const std::string name = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "zelno";
  std::fprintf(stderr, "%s: error: %s\n", name.c_str(), why.c_str());
  return 1;
}

// Takes the environment variable `name` and wipes it, so that the value
// stays out of /proc/<pid>/environ and out of every program started later.
std::optional<std::string> takeEnv(const std::string& name) {
  char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string taken(value);
  std::memset(value, 0, taken.size());
  ::unsetenv(name.c_str());
  return taken;
}

// Our ttyd hands the page's values over in the environment (TTYD_ARGC,
// TTYD_ARG1, ...) rather than on the command line, which every local user
// can read: the cookie is a credential.
bool takePageArgs(CommandLine& line) {
  const auto count = takeEnv("TTYD_ARGC");
  std::vector<std::string> args;
  for (int i = 1; count && i <= std::min(std::atoi(count->c_str()), 16); ++i) {
    if (auto arg = takeEnv("TTYD_ARG" + std::to_string(i))) args.push_back(std::move(*arg));
  }
  if (args.size() < 2) return false;
  line.cookie = std::move(args[0]);
  line.window = std::move(args[1]);
  return true;
}

}  // namespace

std::variant<CommandLine, int> parseCommandLine(int argc, char** argv) {
  CommandLine line;
  CLI::App app("Zelno - A web-based SSH login service with session logging", "zelno");
  app.require_subcommand(1);
  app.fallthrough();  // -c belongs to the whole program, before or after the command

  app.add_option("-c,--config", line.config, "configuration file");
  auto* greet = app.add_subcommand("greet", "Start greeting service");
  auto* escort = app.add_subcommand("escort", "Escorting service (called by TTYD)");
  // Without the two values, the escort takes them from the environment its
  // ttyd prepared.
  escort->add_option("cookie", line.cookie, "session cookie (default: $TTYD_ARG1)");
  escort->add_option("window", line.window, "browser window id (default: $TTYD_ARG2)");
  app.add_subcommand("version", "Show version info");
  SessionsArgs& sa = line.sessions;
  auto* sessions = app.add_subcommand("sessions", "List recorded SSH sessions, newest first");
  sessions->add_option("--user", sa.user, "only this login's");
  sessions->add_option("--host", sa.host, "only those on this host");
  sessions->add_option("--since", sa.since, "only those started at or after YYYY-MM-DD[ HH:MM[:SS]]");
  sessions->add_option("--until", sa.until, "only those started at or before YYYY-MM-DD[ HH:MM[:SS]]");
  sessions->add_option("--grep", sa.grep, "only those whose terminal showed TEXT");
  sessions->add_flag("--json", sa.json, "print a JSON array");
  sessions->require_subcommand(0, 1);
  auto* cast = sessions->add_subcommand("cast", "Write a recording as an asciicast v2 file to standard output");
  cast->add_option("path", sa.cast, "the recording, as the list shows it")->required();
  auto* audit = app.add_subcommand("audit", "Work with the audit trail");
  audit->require_subcommand(1);
  auto* verify = audit->add_subcommand("verify", "Check the audit trail's chain and the recordings it names");
  verify->add_option("file", line.auditFiles, "trail files, oldest first (default: the whole trail)");

  try {
    app.parse(parserArgs(argc, argv));
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return refuse(argc, argv, e.what());
  }
  if (greet->parsed()) line.command = CommandLine::Command::Greet;
  else if (escort->parsed()) line.command = CommandLine::Command::Escort;
  else if (sessions->parsed()) line.command = CommandLine::Command::Sessions;
  else if (verify->parsed()) line.command = CommandLine::Command::AuditVerify;
  if (line.command == CommandLine::Command::Escort) {
    if (line.cookie.empty() && line.window.empty() && !takePageArgs(line)) {
      return refuse(argc, argv, "escort: cookie and window are required");
    }
    if (line.window.empty()) return refuse(argc, argv, "escort: window is required");
  }
  return line;
}

}  // namespace zelno
