// The control API server: /auth and /notify on the greeter's abstract Unix
// socket, through which escorts share sign-ins and send browser notices.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "ozk/error.h"

namespace adm {

struct Options {
  std::string addr;                   // "@zelno.socket"
  std::chrono::milliseconds maxIdle;  // the cookie jar's item lifetime
  // Besides root, the only user whose processes may call: the abstract
  // socket has no file permissions to keep others out.
  uid_t serviceUid = 0;
};

// Creates the cookie jar, registers the endpoints on the control route
// table and serves it on `opts.addr` until the server fails; the failure is
// logged and returned. Called once per process, on a thread of its own.
ozk::Err Serve(const Options& opts);

// Serve with a jar lifetime of `maxIdle` seconds.
ozk::Err Start(const std::string& addr, std::int64_t maxIdle, uid_t serviceUid);

}  // namespace adm
