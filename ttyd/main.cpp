// ttyd: shares a terminal with web browsers. See options.h for the command
// line and session.cpp for the terminal protocol.
#include <cstdio>
#include <string>
#include <vector>

#include "ttyd/app.h"
#include "ttyd/options.h"

int main(int argc, char** argv) {
  const auto parsed = ttyd::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.options) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.status;
  }
  return ttyd::Run(*parsed.options);
}
