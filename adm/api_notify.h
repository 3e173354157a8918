// The endpoint /notify of the control API: an escort's notice for the
// browser window of its terminal.
#pragma once

#include "net/router.h"

namespace adm {

// Registers /notify on `router`. Done once, at start-up.
void apiNotify(net::Router& router);

}  // namespace adm
