#include "adm/serve.h"

#include <atomic>
#include <memory>
#include <thread>

#include "adm/api_audit.h"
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

ozk::Err Start(const Options& opts) {
  return ozk::Catch([&] {
    ozk::Assert(opts.maxConn > 0, "control API: maxConn must be at least 1");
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
    // Threads of its own: an escort's call never waits behind the web
    // service's requests, however many strangers keep those busy. Each
    // browser terminal has one escort, and its calls are short.
    so.runtime = std::make_shared<net::Runtime>(1, opts.maxConn + 4);
    auto server = std::make_unique<net::Server>(std::move(so));
    // Before anything is registered, so that a name taken by another
    // process is what a failed start reports.
    const ozk::Err err = server->Listen();
    ozk::Assert(err, "control API: %v", err);

    static std::atomic<bool> started = false;
    ozk::Assert(!started.exchange(true), "adm: control API already started");
    apiAuth(controlRouter(), opts.maxIdle, opts.maxConn);
    apiNotify(controlRouter());
    apiAudit(controlRouter());
    // Requests wait in the listening socket's queue until this thread
    // accepts them.
    std::thread([server = std::move(server)] { ozk::CatchLog([&] { ozk::Assert(server->Serve()); }); }).detach();
  });
}

ozk::Err Start(const std::string& addr, std::int64_t maxIdle, std::int64_t maxConn, uid_t serviceUid) {
  return Start(Options{.addr = addr,
                       .maxIdle = std::chrono::seconds(maxIdle),
                       .maxConn = std::size_t(maxConn),
                       .serviceUid = serviceUid});
}

}  // namespace adm
