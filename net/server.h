// The HTTP/1.1 and HTTP/2 server: asynchronous connections on a few I/O
// threads, blocking handlers on a bounded worker pool, keep-alive, streamed
// request and response bodies, TLS with protocol negotiation (HTTP/2 for
// "h2"), and listeners on TCP and Unix sockets (abstract names such as
// "@zelno.socket").
//
// A connection that waits for a request or its head holds no thread; a
// handler's thread reads the body and writes the answer itself. Answers
// whose whole body fits into 4 KiB get a Content-Length; longer ones are
// chunked unless the handler set Content-Length. A handler may take the
// connection over (ResponseWriter::TakeOver) and go on asynchronously.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/asio.h"
#include "net/router.h"
#include "net/stream.h"
#include "net/worker_pool.h"
#include "ozk/error.h"

namespace net {

// The I/O threads and the worker pool for handlers. Each I/O thread runs an
// io_context of its own, and accepted connections are spread over them in
// turn: a connection's events never wake a second thread.
// The last owner may let go anywhere, also on one of the runtime's own
// threads: that thread then ends the rest once it is back from the handler.
class Runtime {
 public:
  explicit Runtime(std::size_t io_threads = 2, std::size_t max_workers = 256);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first I/O thread's context: listeners, timers, and everything not
  // bound to one connection.
  asio::io_context& Io();
  // The context for a new connection, each I/O thread's in turn.
  asio::io_context& NextIo();
  // Whether the caller is one of the I/O threads.
  bool OnIoThread() const;
  WorkerPool& Workers();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The runtime that servers use unless given another; it lives until the
// process ends, with the connections taken over from any server.
std::shared_ptr<Runtime> DefaultRuntime();

// What a protocol handler learns about a TLS connection handed to it.
struct ConnInfo {
  std::string remote_addr;
  std::string alpn;         // the negotiated application protocol
  std::string server_name;  // SNI, or ""
};

using ProtocolHandler = std::function<void(Stream stream, ConnInfo info)>;

struct ServerOptions {
  // "host:port", ":port" for every interface, "@name" for an abstract Unix
  // socket, or a Unix socket path beginning with "/".
  std::string addr;
  // Serves every request; the default route table when empty.
  Handler handler;
  // Requests whose handler answers at once from memory (it waits for no
  // disk, peer, lock held long or request body, and writes a short answer):
  // those without a body on plain connections are then served on the I/O
  // thread that read them, which saves the hand-off to a worker. What the
  // socket does not take at once is kept and sent after the handler.
  // With the default route table, its AtOnce when empty.
  std::function<bool(const Request&)> at_once;
  // Time for a whole request, head and body, from its first byte; 0: none.
  std::chrono::milliseconds read_timeout{0};
  // Time from the end of a request's head to the end of its answer; 0: none.
  std::chrono::milliseconds write_timeout{0};
  // Time a keep-alive connection may wait for its next request; 0 means the
  // read time-out, and none when that is 0 too.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // Time for the head of a request (and the TLS handshake) from its first
  // byte. Bodies, streamed answers and taken-over connections have none.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  // Time a request body may go without a byte arriving; 0: none.
  // A body that stalls fails its handler's read and ends the connection.
  std::chrono::milliseconds body_timeout{0};
  // With body_timeout: once a body has taken longer than body_timeout, it
  // must have arrived at this many bytes a second on average, so that a
  // trickle of a byte now and then cannot hold a worker; 0: no minimum.
  std::int64_t min_body_rate = 0;
  // TCP connections served at once for one client address (a connection
  // handed to HTTP/2 or taken over by a handler no longer counts); one more
  // is answered 503 with Retry-After (closed unanswered under TLS). 0: no
  // bound.
  std::size_t max_conns_per_client = 0;
  // Load balancers, by address ("10.0.0.5", "::1"), whose TCP connections
  // begin with a PROXY protocol header (version 1 or 2): the client's
  // address is taken from it, for the request and the bound above. A
  // connection from there without a valid header, or whose header does not
  // arrive within header_timeout, is closed. Connections from elsewhere are
  // served as they come, so a PROXY header from them is just a bad request.
  std::vector<std::string> proxy_from;
  // Larger heads are answered with 431.
  std::size_t max_header_bytes = 64 << 10;
  // Serve TLS with this context, whose ALPN and certificate callbacks the
  // caller has installed. A connection that negotiates "acme-tls/1" ends
  // after its handshake; one that negotiates a protocol named in
  // `protocols` is handed to that handler on an I/O thread (which must not
  // block); otherwise "h2" speaks HTTP/2, with the same handler and
  // time-outs, and all others HTTP/1.1. Handlers of HTTP/2 requests cannot
  // take their connection over.
  std::shared_ptr<asio::ssl::context> tls;
  std::map<std::string, ProtocolHandler> protocols;
  std::shared_ptr<Runtime> runtime;
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  // Closes the server and waits for its connections (see Shutdown).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket. The failure reads like
  // "listen tcp 1.2.3.4:80: bind: address already in use".
  ozk::Err Listen();
  // The listening address, e.g. "127.0.0.1:43121" (a port 0 resolved), "@name".
  std::string Addr() const;
  // Listens when not yet listening, then serves until the server is shut
  // down or accepting fails; returns what ended it ("http: Server closed"
  // after Shutdown or Close).
  ozk::Err Serve();

  // Stops accepting, closes idle connections, lets running requests finish
  // for up to `grace` and then closes what is left. Connections taken over
  // by handlers are theirs and stay. Called on an I/O thread of the
  // runtime, it starts the same and returns without waiting.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(30));
  // Shutdown without grace.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
