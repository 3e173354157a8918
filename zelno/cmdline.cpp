#include "zelno/cmdline.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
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

}  // namespace

std::variant<CommandLine, int> parseCommandLine(int argc, char** argv) {
  CommandLine line;
  CLI::App app("Zelno - A web-based SSH login service with session logging", "zelno");
  app.require_subcommand(1);
  app.fallthrough();  // -c belongs to the whole program, before or after the command

  app.add_option("-c,--config", line.config, "configuration file");
  auto* greet = app.add_subcommand("greet", "Start greeting service");
  auto* escort = app.add_subcommand("escort", "Escorting service (called by TTYD)");
  escort->add_option("cookie", line.cookie, "session cookie")->required();
  escort->add_option("window", line.window, "browser window id")->required();
  app.add_subcommand("version", "Show version info");

  try {
    app.parse(parserArgs(argc, argv));
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    const std::string name = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "zelno";
    std::fprintf(stderr, "%s: error: %s\n", name.c_str(), e.what());
    return 1;
  }
  if (greet->parsed()) line.command = CommandLine::Command::Greet;
  else if (escort->parsed()) line.command = CommandLine::Command::Escort;
  return line;
}

}  // namespace zelno
