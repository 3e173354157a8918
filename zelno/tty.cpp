#include "zelno/tty.h"

namespace zelno {

std::vector<std::string> ttydCommand(const config& c, const std::string& exe) {
  return {c.TTYD.ExePath, "-i", "lo", "-p", "0", "-W", "-a", "-w", "/nonexistent",
          "-m", std::to_string(c.TTYD.MaxConn), exe, "-c", c.file, "escort"};
}

}  // namespace zelno
