#include "zelno/http.h"

#include <optional>

#include "adm/serve.h"
#include "certmgr/certmgr.h"
#include "net/server.h"
#include "ozk/ozk.h"
#include "zelno/api_download.h"
#include "zelno/api_health.h"
#include "zelno/conf.h"
#include "zelno/filemgr.h"
#include "zelno/home.h"
#include "zelno/janitors.h"
#include "zelno/metrics.h"
#include "zelno/operator.h"
#include "zelno/security_headers.h"
#include "zelno/tty.h"
#include "zelno/ws.h"

namespace zelno {

ozk::Err StartZelno(pid_t ttyd) {
  return ozk::Catch([ttyd]() -> ozk::Err {
    const config& c = Config();
    // Without its control API the greeter cannot work, and a name taken by
    // another process would hand that process the escorts' sign-ins.
    ozk::Assert(adm::Start("@zelno.socket", c.MaxIdle, c.TTYD.MaxConn, c.uid));
    initMetrics(ttyd);
    handleHomePage();
    startJanitors();
    installUploadHandler("/upload");
    handleWebSocket();
    handleHealth(proxyTTY("/tty/", ttyd));
    initDownloadAPIs();

    net::ServerOptions opts;
    opts.addr = ozk::Sprintf("%s:%d", c.Bind, c.Port);
    opts.handler = withRequestMetrics(withSecurityHeaders(std::ref(net::DefaultRouter()), c.IsSecure()), "web");
    opts.at_once = [](const net::Request& r) { return net::DefaultRouter().AtOnce(r); };
    // A body that stalls for a minute, or trickles in below 1 KiB a second,
    // gives its worker back.
    opts.body_timeout = std::chrono::seconds(60);
    opts.min_body_rate = 1024;
    // No one address takes every connection; browsers behind one NAT share it.
    opts.max_conns_per_client = std::size_t(c.ClientConns);
    // Behind a load balancer the client's address comes from its PROXY header.
    opts.proxy_from = c.ProxyFrom;
    // With a domain, the certificate is in hand before the web port opens;
    // the manager answers the CA's validations there until then, and renews
    // in the background while the server runs.
    std::optional<certmgr::CertManager> certs;
    if (c.IsSecure()) {
      certs.emplace(c.HttpsDomain, c.CertsDir,
                    certmgr::Options{.directory_url = c.AcmeDirectory, .challenge_addr = opts.addr});
      ozk::Assert(certs->Init());
      ozk::Assert(certs->EnsureCert());
      opts.tls = certs->TLSConfig();
      Metrics().AddGaugeReader("zelno_certificate_expiry_timestamp_seconds",
                               "When the web service's certificate expires, since the Unix epoch.", {}, [&certs] {
                                 const auto end = certs->NotAfter();
                                 if (!end) return std::vector<metrics::Sample>{};
                                 const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                                     end->time_since_epoch());
                                 return std::vector<metrics::Sample>{{{}, double(secs.count())}};
                               });
    }
    ozk::Assert(startOperator(opts.tls));
    net::Server server(std::move(opts));
    return server.Serve();
  });
}

}  // namespace zelno
