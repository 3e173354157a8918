// The download service alone, for the comparison with nginx: serves the
// drawers of STORE on ADDR as the greeter's download port does, keeping
// its download records below LOGDIR.
//
//   download_bench ADDR STORE LOGDIR
#include <cstdio>
#include <memory>
#include <string>

#include "net/server.h"
#include "ozk/ozk.h"
#include "zelno/api_download.h"
#include "zelno/conf.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ADDR STORE LOGDIR\n", argv[0]);
    return 2;
  }
  auto& c = zelno::Config();
  c.Bind = "127.0.0.1";
  c.HttpPort = 80;
  c.Upload = std::make_shared<zupo::Config>();
  c.Upload->Store = argv[2];
  c.Logging.Path = argv[3];

  net::Router router;
  zelno::registerDownloadAPIs(router);
  net::ServerOptions opts;
  opts.addr = argv[1];
  opts.handler = std::ref(router);
  opts.read_timeout = std::chrono::seconds(1);
  opts.write_timeout = std::chrono::seconds(60);
  net::Server server(std::move(opts));
  const ozk::Err err = server.Serve();
  std::fprintf(stderr, "%s\n", std::string(err.Text()).c_str());
  return 1;
}
