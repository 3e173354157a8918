// The terminal gateway: the ttyd program and the proxy to it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "net/proxy.h"
#include "zelno/conf.h"

namespace zelno {

// The ttyd command line: program, loopback listen on a port the system
// chooses, writable, page arguments appended, working directory, connection
// limit, and this executable's escort command with the configuration file.
std::vector<std::string> ttydCommand(const config& c, const std::string& exe);

// Kills listening ttyd instances of the service user left by an earlier
// greeter, starts ttyd as the service user and watches it: its end ends
// this process. Returns its pid.
pid_t startTTY();

// Finds the port of the ttyd with pid `ttyd` (three looks, half a second
// apart) and proxies `pattern` to it with "/tty" removed from the front of
// every path; raises "there must be exactly one 'ttyd' service (got %d)"
// unless that process has exactly one listener. Returns the address
// proxied to ("127.0.0.1:PORT").
std::string proxyTTY(const std::string& pattern, pid_t ttyd);

// The proxy's rewrite: target host and Host header, "/tty" off the path.
void rewriteTTY(net::ProxyRequest& out, const std::string& target);

// Starts `argv` as uid:gid without supplementary groups, its standard
// streams on the null device, with our environment and the "NAME=value"
// entries of `env` in place of those they name, and room (RLIMIT_NICE) to
// return to our priority after lowering its own; returns its pid. An exec
// failure raises "fork/exec <program>: <reason>".
pid_t spawnAs(const std::vector<std::string>& argv, uid_t uid, gid_t gid, const std::vector<std::string>& env = {});

// Waits for `pid` on a thread of its own; exit status 0 ends this process
// with 0, anything else with 1 after "zelno.greet: ttyd exit with error (%v)".
void watchTTY(pid_t pid);

}  // namespace zelno
