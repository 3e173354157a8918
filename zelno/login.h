// The escort's session: its process-wide values, the sign-in at the UMS with
// the questions it asks on the terminal, the one-time SSH password, and the
// idle countdown.
#pragma once

#include <string>
#include <utility>

#include "ozk/error.h"

namespace zelno {

// The terminal the escort talks to.
struct Term {
  int In = 0;
  int Out = 1;
};

// Set once when the escort starts; read by the menu and the connections.
struct EscortSession {
  std::string Cookie;  // the browser's guest cookie
  std::string Window;  // the browser window: the jar's dialog, the notices' session
  std::string Login;   // sign-in name at the UMS
  std::string Token;   // UMS access token
};
EscortSession& Session();

// The answer of the UMS sign-in.
struct usr {
  std::string Name;
  std::string Login;
  std::string Token;
};

// Signs the user in at the UMS, asking on `t` for the fields that the
// sign-in description names; failures (the UMS's refusal among them) are
// raised.
usr login(const Term& t = {});

// One answer, trimmed; the label stays on the question's line. The end of
// the input raises "EOF".
std::string ask(const std::string& label, const Term& t = {});
// One answer read without echo, as typed. The end of the input raises "EOF".
std::string askPass(const std::string& label, const Term& t = {});

// The UMS's one-time SSH password for the user of `token`.
std::pair<std::string, ozk::Err> getAccess(const std::string& token);

// (Re)starts the idle countdown at `seconds` (above 0, else raises "counter
// must be positive"). When it runs out the process ends with status 1 and
// "escort: idle timeout". A restart replaces the running countdown.
void startTicker(int seconds);
// Stops the countdown until the next startTicker.
void stopTicker();

}  // namespace zelno
