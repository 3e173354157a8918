#include <sys/stat.h>

#include "audit/trail.h"
#include "ozk/ozk.h"
#include "zelno/commands.h"
#include "zelno/conf.h"
#include "zelno/http.h"
#include "zelno/tty.h"

namespace zelno {

ozk::Err CmdGreet::Run(const std::string& config) {
  return ozk::Catch([&] {
    // Logs and recordings are for root and the service's group; every file
    // and directory this process and its children make is closed to others.
    ::umask(027);
    ozk::Assert(loadConfig(config));
    const qel::LogConfig& log = Config().Logging;
    audit::Open(log.Path, log.Split, log.Keep);
    return StartZelno(startTTY());
  });
}

}  // namespace zelno
