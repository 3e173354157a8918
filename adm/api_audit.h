// The endpoint /audit of the control API: escorts hand their events of the
// audit trail to the greeter, which alone writes it.
#pragma once

#include "net/router.h"

namespace adm {

void apiAudit(net::Router& router);

}  // namespace adm
