/*
 * Checks an HTTP request for a WebSocket upgrade. When it passes, the connection's Stream goes to
 * a Session that runs the Beast handshake, a read loop and a chain of queued writes. All Beast
 * operations run on one strand. Send, Close, OnClose and Closed may come from any thread and meet
 * the strand's handlers through state guarded by one mutex. End closes the socket and calls the
 * close callback at most once, whichever path gets there first.
 */
#include "net/websocket.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "net/header_tokens.h"
#include "net/router.h"
#include "net/stream.h"
#include "ozk/assert.h"
#include "ozk/catch.h"

namespace net::websocket {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;

// The host and port of an origin such as "https://Example.com:8443"; empty
// when it has no authority ("null").
std::string_view OriginHost(std::string_view origin) {
  const std::size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

// A Sec-WebSocket-Key must be the Base64 form of 16 bytes.
bool ValidKey(std::string_view key) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 16 bytes are 128 bits. In Base64 that is 22 characters of 6 bits plus "==" padding, 24
  // characters in all.
  if (key.size() != 24 || !key.ends_with("==")) return false;
  if (!std::all_of(key.begin(), key.end() - 2, [](char c) { return kAlphabet.find(c) != std::string_view::npos; }))
    return false;
  // The last character before the padding carries 2 bits and 4 zero bits.
  return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

// A status of 0 means the request may be upgraded.
struct Refusal {
  int status = 0;
  std::string_view reason;
};

// The checks run in this order, and a request gets the status of the first one it fails. Example:
// a POST without an Upgrade token gets 400, not 405.
Refusal Check(const Request& r, const Options& o) {
  if (!HasToken(r.Header(), "Connection", "upgrade"))
    return {400, "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header"};
  if (!HasToken(r.Header(), "Upgrade", "websocket"))
    return {400, "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header"};
  if (r.Method() != "GET") return {405, "websocket: the client is not using the websocket protocol: request method is not GET"};
  if (!HasToken(r.Header(), "Sec-WebSocket-Version", "13"))
    return {426, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  // The origin check is skipped when no check_origin was given.
  if (o.check_origin && !o.check_origin(r)) return {403, "websocket: request origin not allowed"};
  if (!ValidKey(r.Header().Get("Sec-WebSocket-Key")))
    return {400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length"};
  return {};
}

ozk::Err Failure(std::string_view what, const error_code& ec) {
  return ozk::Err(ozk::Errorf("websocket: %s: %s", what, ec.message()));
}

class Session final : public Connection, public std::enable_shared_from_this<Session> {
 public:
  // Zero-valued options are clamped: reads get at least 1 byte, the queue holds at least one
  // message, and the write buffer is at least 8 bytes. The strand is built on the io_context
  // behind the stream.
  Session(Stream s, const Options& o)
      : ws_(std::move(s)),
        strand_(asio::make_strand(ContextOf(ws_.get_executor()))),
        on_message_(o.on_message),
        read_size_(std::max<std::size_t>(o.read_buffer_size, 1)),
        max_queue_(std::max<std::size_t>(o.send_queue, 1)) {
    ws_.set_option(ws::permessage_deflate{});
    ws::stream_base::timeout t;
    t.handshake_timeout = o.handshake_timeout;
    // An idle_timeout of zero or less turns off both the idle time-out and the keep-alive pings.
    t.idle_timeout = o.idle_timeout.count() > 0 ? ws::stream_base::duration(o.idle_timeout) : ws::stream_base::none();
    t.keep_alive_pings = o.idle_timeout.count() > 0;
    ws_.set_option(t);
    ws_.set_option(ws::stream_base::decorator([](ws::response_type& res) { res.erase(http::field::server); }));
    ws_.write_buffer_bytes(std::max<std::size_t>(o.write_buffer_size, 8));
    ws_.auto_fragment(true);
    ws_.read_message_max(o.read_limit);
  }

  void Start(http::request<http::empty_body> req) {
    // The request stays in the session until OnAccept clears it. The captured shared_ptr keeps the
    // session alive until the accept completes.
    req_ = std::move(req);
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->ws_.async_accept(self->req_, asio::bind_executor(self->strand_, [self](error_code ec) { self->OnAccept(ec); }));
    });
  }

  bool Send(std::string text) override {
    bool start = false;
    {
      std::lock_guard lock(mu_);
      if (ended_ || closing_) return false;
      if (queue_.size() >= max_queue_) {
        // A full queue ends the connection: closing_ refuses later sends, and End runs on the
        // strand. Example: with send_queue 1 and one message waiting, a second Send returns false.
        closing_ = true;
        asio::post(strand_, [self = shared_from_this()] { self->End(ozk::Err(ozk::Error("websocket: send queue full"))); });
        return false;
      }
      queue_.push_back(std::move(text));
      // Before the handshake, messages wait in the queue until OnAccept starts the chain. writing_
      // ensures a single write chain.
      start = ready_ && !writing_;
      if (start) writing_ = true;
    }
    // true means the message was queued, not sent.
    if (start) asio::post(strand_, [self = shared_from_this()] { self->WriteNext(); });
    return true;
  }

  void OnClose(std::function<void(ozk::Err)> f) override {
    ozk::Err why;
    {
      std::lock_guard lock(mu_);
      // Before the end, the callback is stored, replacing any earlier one. After the end, it is
      // posted to the strand with the reason End kept.
      if (!ended_) {
        on_close_ = std::move(f);
        return;
      }
      why = why_;
    }
    asio::post(strand_, [f = std::move(f), why] { ozk::CatchLog([&] { f(why); }); });
  }

  void Close() override {
    bool start = false;
    {
      std::lock_guard lock(mu_);
      if (ended_ || closing_) return;
      closing_ = true;
      // The close frame goes out only after the queued messages. If a chain is already running, it
      // sends the frame once the queue drains.
      start = ready_ && !writing_;
      if (start) writing_ = true;
    }
    if (start) asio::post(strand_, [self = shared_from_this()] { self->WriteNext(); });
  }

  bool Closed() const override {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  // The handlers below run on the strand.

  void OnAccept(error_code ec) {
    // The request is no longer needed once the handshake is over.
    req_ = {};
    if (ec) return End(Failure("handshake", ec));
    bool start = false;
    {
      std::lock_guard lock(mu_);
      ready_ = true;
      // A chain starts now if sends or a Close arrived before the handshake finished.
      start = !writing_ && (!queue_.empty() || closing_);
      if (start) writing_ = true;
    }
    Read();
    if (start) WriteNext();
  }

  void Read() {
    // Each read appends at most read_size_ bytes to rbuf_, so one message may take several reads.
    ws_.async_read_some(rbuf_, read_size_,
                        asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                          self->OnRead(ec);
                        }));
  }

  void OnRead(error_code ec) {
    if (ec) {
      bool asked;
      {
        // closing_ is read under the lock because Close may set it on another thread. An aborted
        // read counts as clean only when a close was asked for.
        std::lock_guard lock(mu_);
        asked = closing_;
      }
      // The peer's close frame, or the answer to ours, ends the connection cleanly.
      return End(ec == ws::error::closed || (asked && ec == asio::error::operation_aborted) ? ozk::Err()
                                                                                           : Failure("read", ec));
    }
    // Frames of an unfinished message stay in rbuf_, and the next read appends to them.
    if (!ws_.is_message_done()) return Read();
    std::string message = beast::buffers_to_string(rbuf_.data());
    rbuf_.clear();
    // Example: with read_size_ 4096, a 1 MiB message leaves more than 16384 bytes of capacity, so
    // the buffer shrinks.
    if (rbuf_.capacity() > 4 * read_size_) rbuf_.shrink_to_fit();  // idle connections stay small
    // The callback runs on the strand with this connection. An exception it throws is logged, and
    // reading goes on.
    if (on_message_) ozk::CatchLog([&] { on_message_(*this, std::move(message)); });
    Read();
  }

  // Sends the next queued message, or the close frame once the queue is
  // empty and Close was called; writing_ is true while this chain runs.
  void WriteNext() {
    bool close = false;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      if (!queue_.empty()) {
        // out_ holds the message until the write completes, so its bytes outlive async_write.
        out_ = std::move(queue_.front());
        queue_.pop_front();
      } else if (closing_) {
        close = true;
      } else {
        writing_ = false;
        return;
      }
    }
    auto self = shared_from_this();
    if (close) {
      // The read under way ends with the peer's answer (or the handshake
      // time-out) and ends the connection.
      ws_.async_close(ws::close_code::normal, asio::bind_executor(strand_, [self](error_code ec) {
                        // On success nothing happens here: the read loop sees the closed error and
                        // ends cleanly. On failure the connection ends with no error.
                        if (ec) self->End({});
                      }));
      return;
    }
    // Every message goes out as a text frame.
    ws_.text(true);
    ws_.async_write(asio::buffer(out_), asio::bind_executor(strand_, [self](error_code ec, std::size_t) {
                      self->out_.clear();
                      if (ec) return self->End(Failure("write", ec));
                      self->WriteNext();
                    }));
  }

  void End(ozk::Err why) {
    std::function<void(ozk::Err)> f;
    {
      std::lock_guard lock(mu_);
      // Only the first End acts; a second one, say from a failed write after a failed read,
      // returns here.
      if (ended_) return;
      ended_ = true;
      why_ = why;
      queue_.clear();
      // The callback is taken under the lock and called after it is released, so it may call Send
      // or Closed without locking mu_ twice.
      f = std::move(on_close_);
    }
    // Closing the stream makes Beast operations still in flight complete with errors; their
    // handlers reach End, which returns early.
    ws_.next_layer().close();
    if (f) ozk::CatchLog([&] { f(why); });
  }

  ws::stream<Stream> ws_;
  asio::strand<asio::io_context::executor_type> strand_;
  const std::function<void(Connection&, std::string)> on_message_;
  const std::size_t read_size_;
  const std::size_t max_queue_;
  http::request<http::empty_body> req_;
  beast::flat_buffer rbuf_;
  std::string out_;  // the message being written

  // Guards the fields below, which both the strand and any callers of Send, Close, OnClose and
  // Closed touch. out_, rbuf_ and req_ are used only on the strand.
  mutable std::mutex mu_;
  std::deque<std::string> queue_;
  bool ready_ = false;    // the handshake is done
  bool writing_ = false;  // a WriteNext chain runs
  bool closing_ = false;  // no more sends: Close was called or the queue overflowed
  bool ended_ = false;
  ozk::Err why_;
  std::function<void(ozk::Err)> on_close_;
};

}  // namespace

bool SameOrigin(const Request& r) {
  // A request without an Origin header is allowed.
  if (!r.Header().Has("Origin")) return true;
  return EqualFold(OriginHost(r.Header().Get("Origin")), r.Host());
}

std::shared_ptr<Connection> Upgrade(ResponseWriter& w, Request& r, Options opts) {
  if (const Refusal no = Check(r, opts); no.status != 0) {
    // With a 426, the response names the version the server speaks.
    if (no.status == 426) w.Header().Set("Sec-WebSocket-Version", "13");
    Error(w, no.reason, no.status);
    return nullptr;
  }
  // Beast's accept takes its own request type, so the method, target and every header are copied
  // into one as HTTP/1.1.
  http::request<http::empty_body> req;
  req.method_string(r.Method());
  req.target(r.RequestURI());
  req.version(11);
  for (const auto& [name, value] : r.Header().Fields()) req.insert(name, value);
  // r.Host() may be known without a Host field; it is added so the request Beast sees has one.
  if (!r.Header().Has("Host")) req.set(http::field::host, std::string(r.Host()));
  // The session owns the Stream that TakeOver returns. It lives as long as the returned pointer or
  // any of its pending operations holds it.
  auto s = std::make_shared<Session>(w.TakeOver(), opts);
  s->Start(std::move(req));
  return s;
}

}  // namespace net::websocket
