// The control API server: /auth and /notify on the greeter's abstract Unix
// socket, through which escorts share sign-ins and send browser notices.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ozk/error.h"

namespace adm {

struct Options {
  std::string addr;                   // "@zelno.socket"
  std::chrono::milliseconds maxIdle;  // the cookie jar's item lifetime
  // The most items one guest cookie holds in the jar: as many as there
  // may be browser terminals at once (ttyd.max_conn).
  std::size_t maxConn = 0;
  // Besides root, the only user whose processes may call: the abstract
  // socket has no file permissions to keep others out.
  uid_t serviceUid = 0;
};

// Listens on `opts.addr`, creates the cookie jar, registers the endpoints
// on the control route table and serves it on a thread of its own. What
// keeps it from listening (another process holding the name, above all) is
// returned, naming the socket, so that the greeter does not run on without
// its control API; a later failure of the server is only logged. Called
// once per process.
ozk::Err Start(const Options& opts);

// Start with a jar lifetime of `maxIdle` seconds and `maxConn` items per
// cookie.
ozk::Err Start(const std::string& addr, std::int64_t maxIdle, std::int64_t maxConn, uid_t serviceUid);

// What the cookie jar holds now: its items, and the guests with a sign-in
// that a new terminal could use (an item that has not ceased).
struct JarCount {
  std::size_t items = 0;
  std::size_t signedIn = 0;
};
JarCount CountJar();

}  // namespace adm
