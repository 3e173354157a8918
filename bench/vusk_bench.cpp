// A server for the framework's overhead: the same /api/version answer once
// through a vusk endpoint (parameters, trace context, language, recorder,
// reply) and once from a bare handler of the HTTP layer writing the same
// bytes and headers.
//
//   vusk_bench ADDR [IO_THREADS [WORKERS]]
//
// serves GET /api/version (vusk) and GET /bare/version (bare handler).
#include <cstdio>
#include <string>

#include "net/server.h"
#include "vusk/api/api.h"

namespace {

constexpr const char* kVersion = "v1.0.0";

// The envelope Emit writes for Reply(200) with the version as data.
std::string Envelope() {
  net::RecordingWriter w;
  vusk::Reply(200).WithData(kVersion).Emit(w);
  return w.Body();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADDR [IO_THREADS [WORKERS]]\n", argv[0]);
    return 2;
  }
  const std::size_t io_threads = argc > 2 ? std::stoul(argv[2]) : 2;
  const std::size_t workers = argc > 3 ? std::stoul(argv[3]) : 64;

  net::Router router;
  vusk::Register(vusk::api::New("/api/version")
                     .WithHandlers(vusk::handler::GET()
                                       .WithHelp("the version of the service")
                                       .WithActions([](vusk::arg::Args&, net::ResponseWriter&,
                                                       net::Request&) -> vusk::Result {
                                         return vusk::Reply(200).WithData(kVersion);
                                       })),
                 router);
  router.Handle("/bare/version", [body = Envelope()](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Language", "en");
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.Write(body);
  });

  net::ServerOptions opts;
  opts.addr = argv[1];
  opts.handler = std::ref(router);
  opts.runtime = std::make_shared<net::Runtime>(io_threads, workers);
  net::Server server(std::move(opts));
  const ozk::Err err = server.Serve();
  std::fprintf(stderr, "vusk_bench: %s\n", err.what());
  return 1;
}
