// The web service of the greeter.
#pragma once

#include <sys/types.h>

#include "ozk/error.h"

namespace zelno {

// Fills the route table in its fixed order, the terminals proxied to the
// ttyd with pid `ttyd`, and serves it on bind:port until the server fails;
// returns what ended it.
ozk::Err StartZelno(pid_t ttyd);

}  // namespace zelno
