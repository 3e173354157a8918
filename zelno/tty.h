// The terminal gateway: the ttyd program and the proxy to it.
#pragma once

#include <string>
#include <vector>

#include "zelno/conf.h"

namespace zelno {

// The ttyd command line: program, loopback listen on a port the system
// chooses, writable, page arguments appended, working directory, connection
// limit, and this executable's escort command with the configuration file.
std::vector<std::string> ttydCommand(const config& c, const std::string& exe);

}  // namespace zelno
