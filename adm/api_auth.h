// The endpoint /auth of the control API: stores, finds and removes the
// cookie jar's sign-ins.
#pragma once

#include <chrono>

#include "net/router.h"

namespace adm {

// Creates the process's cookie jar with the items' lifetime and registers
// /auth on `router`. Done once, at start-up.
void apiAuth(net::Router& router, std::chrono::milliseconds lifetime);

}  // namespace adm
