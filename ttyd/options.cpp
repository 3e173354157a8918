/*
 * Turns the words after the program name into Options by way of a CLI11 parser, then checks what
 * CLI11 cannot: that a command is present, that it did not start with an unknown option, that -E
 * comes with -a, and that -i names something with an IPv4 address. Every failure comes back as a
 * Parsed without options and never as an exception, with exit status 2 for usage errors, or
 * whatever CLI11 reports for help, version and its own errors.
 */
#include "ttyd/options.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>

#include "ozk/assert.h"

namespace ttyd {

Parsed ParseArgs(const std::vector<std::string>& args) {
  Options o;
  std::string iface;
  CLI::App app("Shares a terminal running COMMAND with web browsers: every browser connection runs\n"
               "COMMAND in a terminal of its own.",
               "ttyd");
  app.footer("After the options: [--] COMMAND [ARG...]. What follows COMMAND is its own.");
  app.prefix_command();
  app.add_option("-i,--interface", iface, "interface name or IPv4 address to listen on (default: loopback)");
  app.add_option("-p,--port", o.port, "TCP port to listen on; 0 lets the system pick one (default)")
      ->check(CLI::Range(0, 65535));
  app.add_flag("-W,--writable", o.writable, "let browsers type into the terminal (read-only otherwise)");
  app.add_flag("-a,--url-arg", o.url_args, "append the page address's `arg` parameters to COMMAND's arguments");
  app.add_flag("-E,--env-arg", o.env_args,
               "with -a, hand the `arg` parameters to COMMAND in its environment (TTYD_ARGC, TTYD_ARG1...)\n"
               "rather than on its command line");
  app.add_option("-w,--cwd", o.cwd, "working directory of COMMAND; \"/\" when it cannot be entered");
  app.add_option("-m,--max-clients", o.max_clients, "clients served at once; 0 means no limit (default)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("-R,--reconnect", o.reconnect,
                 "seconds a terminal waits for its page to come back after the connection broke; 0: none\n"
                 "(default)")
      ->check(CLI::NonNegativeNumber);
  app.set_version_flag("-v,--version", std::string("ttyd ") + kVersion);

  std::ostringstream out, err;
  // CLI11's vector overload of parse takes arguments from the back of the list, so they are handed
  // over in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Help and version also arrive here as ParseError; exit writes their text into `out` with
    // status 0, and real errors into `err` with a non-zero status.
    const int status = app.exit(e, out, err);
    return {std::nullopt, status, out.str(), err.str()};
  }
  // With prefix_command, everything from the first non-option argument on is left unparsed, so the
  // command keeps its own options.
  o.command = app.remaining();
  // The parser leaves the "--" that ended the options in front.
  const bool separated = !o.command.empty() && o.command.front() == "--";
  if (separated) o.command.erase(o.command.begin());
  const auto usage = [&](const std::string& text) {
    return Parsed{std::nullopt, 2, "", "ttyd: " + text + "\nRun with --help for more information.\n"};
  };
  if (o.command.empty()) return usage("a command to run is required");
  // Parsing also stops at an option it does not know; "--" lets a command
  // begin with a dash on purpose.
  if (!separated && o.command.front().starts_with('-')) {
    return usage("unknown option " + o.command.front());
  }
  // Checked only after the command, so that a missing command is the error reported first.
  if (o.env_args && !o.url_args) return usage("-E needs -a");
  if (!iface.empty()) {
    try {
      // Done last, since it may read the system's interface list, and its exception text becomes
      // the usage message.
      o.address = InterfaceAddress(iface);
    } catch (const std::exception& e) {
      return usage(e.what());
    }
  }
  return {std::move(o), 0, "", ""};
}

std::string InterfaceAddress(const std::string& name) {
  in_addr literal{};
  // A dotted IPv4 literal is returned exactly as written, without looking at any interface.
  if (::inet_pton(AF_INET, name.c_str(), &literal) == 1) return name;

  ifaddrs* raw = nullptr;
  ozk::Sys(::getifaddrs(&raw), "getifaddrs");
  // Owns the list from here on, so it is freed on every return and on every Raise below.
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
  bool known = false;
  for (const ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
    if (name != a->ifa_name) continue;
    known = true;
    // An interface name appears once per address family; entries without an address or not IPv4
    // are skipped, but the name still counts as known.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    ozk::Assert(::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr, "inet_ntop failed");
    return text;
  }
  // Tells an interface that does not exist apart from one that exists with no IPv4 address.
  if (!known) ozk::Raise("no interface named " + ozk::Quote(name));
  ozk::Raise("interface " + ozk::Quote(name) + " has no IPv4 address");
}

}  // namespace ttyd
