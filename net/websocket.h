// Server side of WebSocket connections (RFC 6455) over connections taken
// over from the HTTP server. A connection runs on the I/O threads and holds
// no thread while it waits; its owner sends text messages through a bounded
// queue and learns when the peer has gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "net/request.h"
#include "net/response_writer.h"
#include "ozk/error.h"

namespace net::websocket {

class Connection {
 public:
  virtual ~Connection() = default;

  // Queues a text message; messages go out in the order of their Sends.
  // Never waits: false when the connection has ended or is closing, or when
  // the queue is full (which ends the connection).
  virtual bool Send(std::string text) = 0;
  // Runs `f` once when the connection has ended: the peer closed it (null
  // error), it failed (the reason), or Close finished (null error). It runs
  // on an I/O thread, soon after the call when the connection has already
  // ended. A later call replaces a callback that has not run.
  virtual void OnClose(std::function<void(ozk::Err)> f) = 0;
  // Sends what is queued, then a close frame, and ends the connection.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
};

// True when the request carries no Origin header, or when the host and port
// of its Origin equal the request's Host, ignoring letter case.
bool SameOrigin(const Request& r);

struct Options {
  // Decides whether a request's origin may open a connection; refused ones
  // are answered with 403.
  std::function<bool(const Request&)> check_origin = SameOrigin;
  // Bytes taken from the connection per read, and the size of the frames
  // that longer outgoing messages are split into.
  std::size_t read_buffer_size = 1024;
  std::size_t write_buffer_size = 1024;
  // A longer incoming message fails the connection.
  std::size_t read_limit = 64 << 10;
  // Messages waiting to be sent; a Send beyond them fails the connection, as
  // a peer that takes nothing for that long is as good as gone.
  std::size_t send_queue = 64;
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
  // A peer that sends nothing, not even the answer to the ping sent halfway
  // through, is dropped after this long; 0: never.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Receives each incoming message whole, on an I/O thread (it must not
  // block); without it incoming messages are read and dropped.
  std::function<void(Connection& conn, std::string message)> on_message;
};

// Answers the handshake of `r` and takes the connection over; the handshake
// completes on the I/O threads after this returns, and Sends made before
// then wait for it. A request that cannot be upgraded is answered with an
// error status and the reason as text, and the result is null.
std::shared_ptr<Connection> Upgrade(ResponseWriter& w, Request& r, Options opts = {});

}  // namespace net::websocket
