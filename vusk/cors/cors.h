// The CORS hook: called first for every request of an endpoint, before the
// method is looked at, so that it can answer preflight requests' headers.
#pragma once

#include <functional>

#include "net/request.h"
#include "net/response_writer.h"

namespace vusk::cors {

using Handler = std::function<void(net::ResponseWriter& w, net::Request& r)>;

// The hook of every endpoint that has none of its own, taken at the
// endpoint's first request; none unless set at start-up.
extern Handler DefaultCORSHandler;

}  // namespace vusk::cors
