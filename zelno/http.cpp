#include "zelno/http.h"

#include <optional>
#include <thread>

#include "adm/serve.h"
#include "certmgr/certmgr.h"
#include "net/server.h"
#include "ozk/ozk.h"
#include "zelno/api_download.h"
#include "zelno/conf.h"
#include "zelno/filemgr.h"
#include "zelno/home.h"
#include "zelno/janitors.h"
#include "zelno/tty.h"
#include "zelno/ws.h"

namespace zelno {

ozk::Err StartZelno() {
  return ozk::Catch([]() -> ozk::Err {
    const config& c = Config();
    // The control API lives on a thread of its own; its failure is logged
    // there and does not stop the greeter.
    std::thread([&c] {
      ozk::CatchLog([&c] { ozk::Assert(adm::Start("@zelno.socket", c.MaxIdle, c.uid)); });
    }).detach();
    handleHomePage();
    startJanitors();
    installUploadHandler("/upload");
    handleWebSocket();
    proxyTTY("/tty/");
    initDownloadAPIs();

    net::ServerOptions opts;
    opts.addr = ozk::Sprintf("%s:%d", c.Bind, c.Port);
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
    }
    net::Server server(std::move(opts));
    return server.Serve();
  });
}

}  // namespace zelno
