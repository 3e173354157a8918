// A byte stream of one connection (TCP, Unix socket or TLS) behind one type,
// usable with Asio's composed operations and as the next layer of
// boost::beast::websocket::stream. The server reads requests through it and
// hands it to a handler that takes a connection over.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/beast/core/role.hpp>
#include <boost/container/static_vector.hpp>

#include "net/asio.h"

namespace net {

// A move-only completion of void(error_code, std::size_t).
class IoCallback {
 public:
  IoCallback() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, IoCallback>)
  IoCallback(F&& f) : p_(std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(f))) {}

  explicit operator bool() const { return p_ != nullptr; }
  void operator()(error_code ec, std::size_t n) {
    auto p = std::move(p_);
    p->Call(ec, n);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Call(error_code ec, std::size_t n) = 0;
  };
  template <class F>
  struct Holder final : Base {
    explicit Holder(F&& f) : f(std::move(f)) {}
    explicit Holder(const F& f) : f(f) {}
    void Call(error_code ec, std::size_t n) override { f(ec, n); }
    F f;
  };
  std::unique_ptr<Base> p_;
};

class Stream {
 public:
  using executor_type = asio::any_io_executor;
  using ConstBuffers = boost::container::static_vector<asio::const_buffer, 8>;

  // One kind of transport. Operations complete on the stream's executor.
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual executor_type Executor() = 0;
    virtual void ReadSome(asio::mutable_buffer b, IoCallback cb) = 0;
    virtual void WriteSome(const ConstBuffers& b, IoCallback cb) = 0;
    // Ends the stream gracefully: TLS close_notify, then the socket's send side.
    virtual void Shutdown(IoCallback cb) = 0;
    virtual void Close() = 0;
    virtual int NativeHandle() = 0;
    // True when the bytes of the stream are those of the socket itself, so
    // that plain system calls (recv, sendmsg, sendfile) may be used on it.
    virtual bool Plain() const = 0;
    // The TLS handshake as server; completes at once for plain sockets.
    virtual void Handshake(IoCallback cb);
    // Completes when the socket takes more bytes; plain streams only (TLS
    // streams complete with operation_not_supported).
    virtual void WaitWritable(IoCallback cb);
    // The negotiated application protocol and the requested server name.
    virtual std::string Alpn() const { return {}; }
    virtual std::string ServerName() const { return {}; }
  };

  Stream() = default;
  // `pending` holds bytes already taken from the transport; reads return
  // them first.
  explicit Stream(std::unique_ptr<Impl> impl, std::string pending = {});
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;
  ~Stream();

  executor_type get_executor() { return impl_->Executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) { ReadSome(b, Wrap(std::move(handler))); }, token,
        FirstBuffer(buffers));
  }

  template <class ConstBufferSeq, class Token>
  auto async_write_some(const ConstBufferSeq& buffers, Token&& token) {
    ConstBuffers bs;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (bs.size() == bs.capacity()) break;
      bs.push_back(b);
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bs) { WriteSome(bs, Wrap(std::move(handler))); }, token, bs);
  }

  // Graceful end (TLS close_notify, then FIN); completes with (ec, 0).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler) { impl_->Shutdown(Wrap(std::move(handler))); }, token);
  }

  bool is_open() const { return impl_ != nullptr; }
  // Closes the socket; pending operations complete with operation_aborted.
  void close();
  int native_handle() const { return impl_ ? impl_->NativeHandle() : -1; }
  bool Plain() const { return impl_ && impl_->Plain(); }
  // Bytes taken from the transport that reads have not returned yet.
  std::string_view Pending() const { return std::string_view(pending_).substr(pending_pos_); }
  // The same stream with `bytes` to be read before the transport's.
  Stream Prepend(std::string bytes) &&;

  // The operations without the completion-executor hop, for code that runs
  // on the stream's executor anyway; `cb` runs on an I/O thread.
  void ReadSome(asio::mutable_buffer b, IoCallback cb);
  void WriteSome(const ConstBuffers& b, IoCallback cb);
  void WaitWritable(IoCallback cb) { impl_->WaitWritable(std::move(cb)); }
  Impl& Transport() { return *impl_; }

 private:
  template <class MutableBuffers>
  static asio::mutable_buffer FirstBuffer(const MutableBuffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() != 0) return b;
    }
    return {};
  }

  // Completes `handler` through its own executor, as Asio requires.
  template <class Handler>
  IoCallback Wrap(Handler&& handler) {
    auto ex = asio::get_associated_executor(handler, get_executor());
    return IoCallback([h = std::forward<Handler>(handler), ex](error_code ec, std::size_t n) mutable {
      asio::dispatch(ex, [h = std::move(h), ec, n]() mutable { h(ec, n); });
    });
  }

  std::unique_ptr<Impl> impl_;
  std::string pending_;
  std::size_t pending_pos_ = 0;
};

// Streams over sockets the caller has opened; they must use `ex`'s context.
Stream MakeStream(asio::ip::tcp::socket s);
Stream MakeStream(asio::local::stream_protocol::socket s);
Stream MakeStream(asio::ssl::stream<asio::ip::tcp::socket> s);

// The io_context behind a stream's executor (the context's own or a strand
// on it). Strands are made on it: Beast 1.74 keeps work guards on a
// handler's executor, which a strand over the polymorphic executor type
// does not offer.
asio::io_context& ContextOf(const Stream::executor_type& ex);

// Beast's close of the lowest layer (time-outs, failures).
inline void beast_close_socket(Stream& s) { s.close(); }

// The websocket stream's tear-down of its next layer.
void teardown(boost::beast::role_type role, Stream& s, error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type, Stream& s, Handler&& handler) {
  s.async_shutdown([&s, h = std::forward<Handler>(handler)](error_code ec, std::size_t) mutable {
    s.close();
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) ec = {};
    h(ec);
  });
}

}  // namespace net
