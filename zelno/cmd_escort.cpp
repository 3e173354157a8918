#include "ozk/ozk.h"
#include "zelno/commands.h"
#include "zelno/conf.h"

namespace zelno {

ozk::Err CmdEscort::Run(const std::string& config) {
  return ozk::Catch([&] {
    ozk::Assert(loadConfig(config));
    ozk::Raise("escort: the terminal session is not part of this build yet");
  });
}

}  // namespace zelno
