// ttyd's web service: the page and its files at "/", the terminal
// WebSocket at "/ws".
#pragma once

#include <memory>

#include "net/router.h"
#include "ttyd/options.h"
#include "ttyd/session.h"
#include "ttyd/web.h"

namespace ttyd {

// Registers the routes; `files` and `service` stay with the handlers.
void AddRoutes(net::Router& router, std::shared_ptr<const WebFiles> files, std::shared_ptr<Service> service);

// Serves until SIGINT or SIGTERM; the exit status. Prints the listening
// address ("ttyd: listening on http://127.0.0.1:43121/") on standard error.
int Run(const Options& options);

}  // namespace ttyd
