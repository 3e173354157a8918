#include "net/asio.h"

#include "ttyd/app.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <boost/beast/websocket/rfc6455.hpp>

#include "net/server.h"
#include "net/stream.h"
#include "ozk/format.h"

namespace ttyd {

namespace http = boost::beast::http;

void AddRoutes(net::Router& router, std::shared_ptr<const WebFiles> files, std::shared_ptr<Service> service) {
  router.Handle("/ws", [service](net::ResponseWriter& w, net::Request& r) {
    http::request<http::empty_body> upgrade;
    upgrade.method_string(r.Method());
    upgrade.target(r.RequestURI());
    for (const auto& [k, v] : r.Header().Fields()) upgrade.insert(k, v);
    if (!boost::beast::websocket::is_upgrade(upgrade)) {
      net::Error(w, "this address takes WebSocket connections only", 400);
      return;
    }
    std::vector<std::string> args;
    if (service->options.url_args) args = r.Query().All("arg");
    StartSession(service, w.TakeOver(), std::move(upgrade), std::move(args));
  });
  router.Handle("/", [files](net::ResponseWriter& w, net::Request& r) { files->Serve(w, r); });
}

int Run(const Options& options) {
  // SIGINT and SIGTERM are taken by a thread of their own (sigwait); every
  // thread started from here on inherits the blocked mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // One I/O thread: sessions rely on it (see Service). Page requests run on
  // the workers. The runtime is ours alone and ends here, on this thread,
  // after everything else: the server and pending handlers only borrow it.
  net::Runtime runtime(1, 16);
  net::Router router;
  AddRoutes(router, std::make_shared<const WebFiles>(), std::make_shared<Service>(options, runtime.Io().get_executor()));

  net::ServerOptions so;
  so.addr = ozk::Sprintf("%s:%d", options.address, options.port);
  so.handler = [&router](net::ResponseWriter& w, net::Request& r) { router.ServeHTTP(w, r); };
  so.runtime = std::shared_ptr<net::Runtime>(&runtime, [](net::Runtime*) {});
  net::Server server(std::move(so));
  if (auto err = server.Listen()) {
    std::fputs(ozk::Sprintf("ttyd: %s\n", err.Text()).c_str(), stderr);
    return 1;
  }
  std::fputs(ozk::Sprintf("ttyd: listening on http://%s/\n", server.Addr()).c_str(), stderr);

  std::atomic<int> signal = 0;
  std::thread waiter([&] {
    int sig = 0;
    ::sigwait(&stop, &sig);
    signal = sig;
    server.Close();
  });
  const auto err = server.Serve();
  // Serving failed on its own: wake the waiter to let it end.
  if (signal == 0) ::pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  if (signal != 0 && err.Text() == "http: Server closed") return 0;
  std::fputs(ozk::Sprintf("ttyd: %s\n", err.Text()).c_str(), stderr);
  return 1;
}

}  // namespace ttyd
