// GET /api/hosts: the target hosts and a fresh upload drawer for the
// signed-in user of the guest cookie.
#pragma once

#include "net/request.h"
#include "net/response_writer.h"
#include "vusk/action.h"

namespace zelno {

vusk::Result handleHostsGet(vusk::arg::Args& a, net::ResponseWriter& w, net::Request& r);

// Declares GET /api/hosts on the default route table; run at program start.
void initHostsAPI();

}  // namespace zelno
