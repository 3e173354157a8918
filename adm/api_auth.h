// The endpoint /auth of the control API: stores, finds and removes the
// cookie jar's sign-ins.
#pragma once

#include <chrono>
#include <cstddef>

#include "net/router.h"

namespace adm {

// Creates the process's cookie jar with the items' lifetime and the most
// items of one cookie, and registers /auth on `router`. Done once, at
// start-up.
void apiAuth(net::Router& router, std::chrono::milliseconds lifetime, std::size_t perCookie);

}  // namespace adm
