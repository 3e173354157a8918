// The web service of the greeter.
#pragma once

#include "ozk/error.h"

namespace zelno {

// Fills the route table in its fixed order and serves it on bind:port
// until the server fails; returns what ended it.
ozk::Err StartZelno();

}  // namespace zelno
