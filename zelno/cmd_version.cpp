/*
 * Prints the version string and a newline to standard output without reading any configuration.
 */
#include <cstdio>

#include "zelno/commands.h"
#include "zelno/version.h"

namespace zelno {

void CmdVersion::Run() {
  const std::string line = Version() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zelno
