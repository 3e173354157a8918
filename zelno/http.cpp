#include "zelno/http.h"

#include "net/server.h"
#include "ozk/ozk.h"
#include "zelno/conf.h"
#include "zelno/home.h"
#include "zelno/tty.h"

namespace zelno {

ozk::Err StartZelno() {
  return ozk::Catch([]() -> ozk::Err {
    const config& c = Config();
    handleHomePage();
    proxyTTY("/tty/");

    net::ServerOptions opts;
    opts.addr = ozk::Sprintf("%s:%d", c.Bind, c.Port);
    net::Server server(std::move(opts));
    return server.Serve();
  });
}

}  // namespace zelno
