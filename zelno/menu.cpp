/*
 * Backs the escort's interactive prompt. completer matches the text before the cursor against the
 * commands, or against the host list after `connect `, by case-insensitive substring. executor
 * trims an entered line, splits it at blanks and runs the first word. initServerList must run
 * before completion is used, because it fills the host list that completer reads. exit deletes the
 * session cookie and then ends the process.
 */
#include "zelno/menu.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <string_view>

#include "ozk/ozk.h"
#include "zelno/conf.h"
#include "zelno/connect.h"
#include "zelno/control.h"
#include "zelno/login.h"
#include "zelno/utils.h"

namespace zelno {
namespace {

// Listed in this order when the first word is empty or matches. executor compares words exactly,
// so completing "EX" offers exit, but typing "EX" is an unknown command.
const std::vector<prompt::Suggest> kCommands = {
    {"connect", "连接服务器"},
    {"exit", "退出"},
};

// Filled once by initServerList on the prompt's thread, read-only after.
std::vector<prompt::Suggest>& servers() {
  // A function-local static, so it is built on first use and does not depend on the order in which
  // statics are initialized.
  static std::vector<prompt::Suggest> list;
  return list;
}

// True when getaddrinfo finds a stream address for the name. A host whose name fails to resolve,
// such as one under .invalid, is left out of the suggestions.
bool resolves(const std::string& addr) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(addr.c_str(), nullptr, &hints, &res) != 0) return false;
  ::freeaddrinfo(res);
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast through unsigned char matters: calling tolower with a negative char, as the UTF-8
  // bytes of the descriptions would give, is undefined.
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The suggestions whose text contains `part`, ignoring letter case.
std::vector<prompt::Suggest> containing(const std::vector<prompt::Suggest>& from, std::string_view part) {
  // Both sides are lowercased, so "WE" matches "web1" and "Web2". An empty part matches every
  // suggestion, so "" lists all commands.
  const std::string needle = lower(part);
  std::vector<prompt::Suggest> out;
  for (const auto& s : from) {
    if (lower(s.Text).find(needle) != std::string::npos) out.push_back(s);
  }
  return out;
}

// Split at every single blank: two blanks give an empty part between them.
std::vector<std::string> splitBlanks(std::string_view s) {
  std::vector<std::string> parts;
  // Example: "connect " gives {"connect", ""}, two parts, and the empty second part matches every
  // host. "connect  " gives {"connect", "", ""}, three parts, so completer offers nothing.
  for (;;) {
    const auto blank = s.find(' ');
    parts.emplace_back(s.substr(0, blank));
    if (blank == std::string_view::npos) return parts;
    s.remove_prefix(blank + 1);
  }
}

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  // Input that is all whitespace gives an empty string, which executor treats as nothing to do.
  if (first == std::string_view::npos) return {};
  // Only the outer whitespace is removed. An inner tab stays, and splitBlanks splits only at ' ',
  // so "connect\tweb1" is one word and an unknown command.
  return std::string(s.substr(first, s.find_last_not_of(kSpace) - first + 1));
}

// Bright red (SGR 91), reset afterwards, with one newline per message.
void sayRed(const std::string& text) { ozk::Stdout()->Write("\x1b[91m" + text + "\x1b[0m\n"); }

}  // namespace

void initServerList() {
  auto& list = servers();
  // Cleared first, so a second call rebuilds the list instead of appending to it.
  list.clear();
  for (auto& host : Config().Hosts) {
    if (!resolves(host.addr)) continue;
    // This changes the shared configuration and not only the suggestion: the host's name becomes
    // its address.
    if (trimSpace(host.name).empty()) host.name = host.addr;
    list.push_back({host.name, host.desc});
  }
}

// Only the text before the cursor counts. In "connect web1" with the cursor at 9, the parts are
// {"connect", "w"}, so both web hosts match.
std::vector<prompt::Suggest> completer(const prompt::Document& d) {
  const auto parts = splitBlanks(d.TextBeforeCursor());
  if (parts.size() == 1) return containing(kCommands, parts[0]);
  // The command word must be exactly "connect", so "Connect " offers no hosts.
  if (parts.size() == 2 && parts[0] == "connect") return containing(servers(), parts[1]);
  return {};
}

void executor(const std::string& line) {
  const std::string cmd = trimSpace(line);
  if (cmd.empty()) return;
  // The line is split after trimming, so "  connect \t" gives the single part "connect".
  const auto parts = splitBlanks(cmd);
  if (parts[0] == "exit") {
    // The session cookie is deleted before the process ends. exit(0) does not return, so nothing
    // after it runs.
    delCookie(Session().Cookie);
    exit(0);
  }
  if (parts[0] == "connect") {
    if (parts.size() == 1) {
      sayRed("未指定服务器（用法：connect <server>）");
      return;
    }
    // Only the second word is used; any further words are ignored here.
    connectServer(parts[1]);
    return;
  }
  // Only the first word is echoed: "ls -l" is reported as ls.
  sayRed(ozk::Sprintf("未知命令: %s", parts[0]));
}

}  // namespace zelno
