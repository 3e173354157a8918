// HTTP/2 on a connection that negotiated "h2": the server's second
// protocol, with the same handlers, requests and response writers.
//
// The connection lives on its stream's strand and holds no thread while it
// waits. Each request runs its handler on the worker pool; request bodies
// reach it as the handler reads, with HTTP/2 flow control holding the peer
// back, and answers go out as written, each stream's queue bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "net/router.h"
#include "net/stream.h"

namespace net {

class Runtime;
struct ConnInfo;

namespace http2 {

struct Options {
  Handler handler;
  std::shared_ptr<Runtime> runtime;  // its workers run the handlers
  // A connection without open streams is closed after this; 0: never.
  std::chrono::milliseconds idle_timeout{0};
  // As the server's: a whole request from its head; an answer from the
  // request's head on; the connection preface.
  std::chrono::milliseconds read_timeout{0}, write_timeout{0}, header_timeout{0};
  // As the server's: a stream's body may not stall, nor trickle in below a
  // rate once it has taken longer than body_timeout.
  std::chrono::milliseconds body_timeout{0};
  std::int64_t min_body_rate = 0;
  std::size_t max_header_bytes = 64 << 10;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Graceful: no new streams (GOAWAY), the open ones finish, then the
  // connection closes. Otherwise it closes now and its handlers' reads and
  // writes fail. Either may be called from any thread.
  virtual void Shutdown(bool graceful) = 0;
};

// Serves HTTP/2 on `s`, whose executor must be a strand (a TLS stream's
// is). `ended` runs once the connection is closed and every handler of it
// has returned.
std::shared_ptr<Connection> Serve(Stream s, const ConnInfo& info, Options opts, std::function<void()> ended);

}  // namespace http2
}  // namespace net
