// /api/health: whether this greeter can take terminals, for a load
// balancer's health checks.
#pragma once

#include <string>

namespace zelno {

// Registers /api/health on the web service. It answers 200 with
// {"status":"ok","control":true,"ttyd":true} when the control API and ttyd
// (at `ttyd`, "127.0.0.1:PORT") accept connections, else 503 with the same
// fields and "status":"down". Each check costs two local connections.
void handleHealth(std::string ttyd);

}  // namespace zelno
