#include "ozk/ozk.h"
#include "zelno/commands.h"
#include "zelno/conf.h"
#include "zelno/http.h"
#include "zelno/tty.h"

namespace zelno {

ozk::Err CmdGreet::Run(const std::string& config) {
  return ozk::Catch([&] {
    ozk::Assert(loadConfig(config));
    startTTY();
    return StartZelno();
  });
}

}  // namespace zelno
