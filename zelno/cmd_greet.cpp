#include "ozk/ozk.h"
#include "zelno/commands.h"
#include "zelno/conf.h"

namespace zelno {

ozk::Err CmdGreet::Run(const std::string& config) {
  return ozk::Catch([&] {
    ozk::Assert(loadConfig(config));
    ozk::Raise("greet: the web service is not part of this build yet");
  });
}

}  // namespace zelno
