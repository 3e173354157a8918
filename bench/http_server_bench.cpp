// A small server on the HTTP layer for the comparison with nginx: a file
// from disk (sendfile) and a short JSON answer from memory.
//
//   http_server_bench ADDR ROOT [IO_THREADS [WORKERS]]
//
// serves GET /static/<name> from ROOT and GET /api/version.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "net/server.h"
#include "ozk/assert.h"

namespace {

class File final : public net::Reader {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() override { ::close(fd_); }
  std::size_t Read(std::span<char> buf) override {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) ozk::Raise("read failed");
    return static_cast<std::size_t>(n);
  }
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ADDR ROOT [IO_THREADS [WORKERS]]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[2];
  const std::size_t io_threads = argc > 3 ? std::stoul(argv[3]) : 2;
  const std::size_t workers = argc > 4 ? std::stoul(argv[4]) : 64;

  net::Router router;
  router.Handle("/static/{name}", [&root](net::ResponseWriter& w, net::Request& r) {
    const std::string path = root + "/" + std::string(r.PathValue("name"));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return net::NotFound(w, r);
    File f(fd);
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Copy(f);
  });
  router.Handle("/api/version", [](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Write(R"({"code":200,"data":"v1.0.0","mesg":"ok"})");
  });

  net::ServerOptions opts;
  opts.addr = argv[1];
  opts.handler = std::ref(router);
  opts.runtime = std::make_shared<net::Runtime>(io_threads, workers);
  net::Server server(std::move(opts));
  const ozk::Err err = server.Serve();
  std::fprintf(stderr, "http_server_bench: %s\n", err.what());
  return 1;
}
