// The greeter's metrics, for Prometheus: what its users do (counted from
// the audit trail's events), what is open now (read when scraped), its
// HTTP services, its certificate and the process itself.
#pragma once

#include <sys/types.h>

#include <string>

#include "metrics/metrics.h"
#include "net/router.h"

namespace zelno {

metrics::Registry& Metrics();

// Registers the metrics; terminals and SSH connections are counted among
// the descendants of `ttyd`. Called once, before the services start.
void initMetrics(pid_t ttyd);

// `next` with its answers counted by status class and timed, as `service`
// ("web", "download", "operator").
net::Handler withRequestMetrics(net::Handler next, std::string service);

}  // namespace zelno
