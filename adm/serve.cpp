#include "adm/serve.h"

#include <atomic>

#include "adm/api_auth.h"
#include "adm/api_notify.h"
#include "net/server.h"
#include "ozk/ozk.h"
#include "vusk/vusk.h"

namespace adm {
namespace {

// The control API's own route table, apart from the web server's.
net::Router& controlRouter() {
  static net::Router router;
  return router;
}

bool trustedPeer(const net::Request& r, uid_t serviceUid) {
  const auto& peer = r.Peer();
  return peer && (peer->uid == 0 || peer->uid == serviceUid);
}

}  // namespace

ozk::Err Serve(const Options& opts) {
  return ozk::Catch([&] {
    static std::atomic<bool> started = false;
    ozk::Assert(!started.exchange(true), "adm: control API already started");
    apiAuth(controlRouter(), opts.maxIdle);
    apiNotify(controlRouter());

    net::ServerOptions so;
    so.addr = opts.addr;
    so.handler = [uid = opts.serviceUid](net::ResponseWriter& w, net::Request& r) {
      if (!trustedPeer(r, uid)) {
        vusk::Reply(403).Emit(w);
        return;
      }
      controlRouter().ServeHTTP(w, r);
    };
    // Clients are local escorts with their own time limits; only the
    // header time-out stays, against connections that never send a head.
    so.idle_timeout = std::chrono::milliseconds(0);
    net::Server server(std::move(so));
    ozk::Assert(server.Listen());
    ozk::Assert(server.Serve());
  });
}

ozk::Err Start(const std::string& addr, std::int64_t maxIdle, uid_t serviceUid) {
  return Serve(Options{.addr = addr, .maxIdle = std::chrono::seconds(maxIdle), .serviceUid = serviceUid});
}

}  // namespace adm
