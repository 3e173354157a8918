/*
 * Puts three transports behind Stream::Impl: TCP and Unix sockets share one template, while a TLS
 * connection lives in a shared state object and every operation on it is dispatched onto one
 * strand. Stream first serves any bytes handed to it as pending, then forwards reads and
 * everything else to its Impl. MakeStream picks the Impl from the socket type. ContextOf finds the
 * io_context that strands are built on. teardown, with the header's async_teardown, lets a Beast
 * websocket stream end a Stream.
 */
#include "net/stream.h"

#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <type_traits>

#include "net/drained_read.h"
#include "ozk/assert.h"

namespace net {

namespace {

// One Impl for both socket kinds. Completions run on the socket's own executor, and Plain is true,
// so system calls may be used on the descriptor.
template <class Socket>
class SocketImpl final : public Stream::Impl {
 public:
  explicit SocketImpl(Socket s) : s_(std::move(s)) {}
  Stream::executor_type Executor() override { return s_.get_executor(); }
  void ReadSome(asio::mutable_buffer b, IoCallback cb) override {
    // Only TCP sockets read through DrainedRead. The branch is chosen at compile time, so the
    // Unix-socket instantiation never builds it.
    if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>)
      s_.async_read_some(DrainedRead{b}, std::move(cb));
    else
      s_.async_read_some(b, std::move(cb));
  }
  void WriteSome(const Stream::ConstBuffers& b, IoCallback cb) override { s_.async_write_some(b, std::move(cb)); }
  // The send side is shut synchronously and the result is then posted, so the callback never runs
  // inside the caller of Shutdown.
  void Shutdown(IoCallback cb) override {
    error_code ec;
    s_.shutdown(Socket::shutdown_send, ec);
    asio::post(s_.get_executor(), [cb = std::move(cb), ec]() mutable { cb(ec, 0); });
  }
  void Close() override {
    error_code ec;
    s_.close(ec);
  }
  // Gives -1 once the socket is closed; teardown checks for that before its own shutdown call.
  int NativeHandle() override { return s_.is_open() ? s_.native_handle() : -1; }
  bool Plain() const override { return true; }
  void WaitWritable(IoCallback cb) override {
    s_.async_wait(Socket::wait_write, [cb = std::move(cb)](error_code ec) mutable { cb(ec, 0); });
  }

 private:
  Socket s_;
};

// One TLS connection and the strand its operations run on.
struct TlsState : std::enable_shared_from_this<TlsState> {
  using Tls = asio::ssl::stream<asio::ip::tcp::socket>;
  // The member order matters: strand reads the executor of s before tls takes s, and fd reads tls
  // after tls is built. fd is atomic so that Close and NativeHandle need not go through the
  // strand.
  explicit TlsState(Tls s)
      : strand(asio::make_strand(ContextOf(s.get_executor()))), tls(std::move(s)), fd(tls.next_layer().native_handle()) {}
  // The completion on the strand, holding the state while the operation runs.
  auto Bind(IoCallback cb) {
    // The captured shared_ptr keeps the TLS state alive until the completion runs, even after the
    // TlsImpl and its Stream are gone.
    return asio::bind_executor(strand, [st = shared_from_this(), cb = std::move(cb)](error_code ec, std::size_t n) mutable {
      cb(ec, n);
    });
  }
  asio::strand<asio::io_context::executor_type> strand;
  Tls tls;
  std::atomic<int> fd;
};

// TLS keeps one state machine for both directions, so every operation on
// it, from any thread, runs on one strand: reads and writes may then be in
// flight at once (a WebSocket, an upgraded connection). The state lives as
// long as any operation on it, even when the stream is gone.
class TlsImpl final : public Stream::Impl {
 public:
  using Tls = asio::ssl::stream<asio::ip::tcp::socket>;
  explicit TlsImpl(Tls s) : st_(std::make_shared<TlsState>(std::move(s))) {}
  Stream::executor_type Executor() override { return st_->strand; }
  void ReadSome(asio::mutable_buffer b, IoCallback cb) override {
    // dispatch runs the lambda at once when the caller is already on the strand and queues it
    // otherwise, so the TLS object is touched only there.
    asio::dispatch(st_->strand, [st = st_, b, cb = std::move(cb)]() mutable {
      st->tls.async_read_some(b, st->Bind(std::move(cb)));
    });
  }
  void WriteSome(const Stream::ConstBuffers& b, IoCallback cb) override {
    asio::dispatch(st_->strand, [st = st_, b, cb = std::move(cb)]() mutable {
      st->tls.async_write_some(b, st->Bind(std::move(cb)));
    });
  }
  void Shutdown(IoCallback cb) override {
    asio::dispatch(st_->strand, [st = st_, cb = std::move(cb)]() mutable {
      // The TCP send side is shut after the TLS shutdown whatever its result. The callback gets
      // the TLS error, and the second error is dropped.
      st->tls.async_shutdown(asio::bind_executor(st->strand, [st, cb = std::move(cb)](error_code ec) mutable {
        error_code ignored;
        st->tls.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        cb(ec, 0);
      }));
    });
  }
  void Close() override {
    // The descriptor is marked gone before the strand closes it, so NativeHandle reports -1 at
    // once even while the close waits its turn.
    st_->fd.store(-1);
    asio::dispatch(st_->strand, [st = st_] {
      error_code ignored;
      st->tls.next_layer().close(ignored);
    });
  }
  int NativeHandle() override { return st_->fd.load(); }
  bool Plain() const override { return false; }
  void Handshake(IoCallback cb) override {
    asio::dispatch(st_->strand, [st = st_, cb = std::move(cb)]() mutable {
      st->tls.async_handshake(asio::ssl::stream_base::server,
                              asio::bind_executor(st->strand, [st, cb = std::move(cb)](error_code ec) mutable { cb(ec, 0); }));
    });
  }
  // These two are asked after the handshake, on the strand.
  std::string Alpn() const override {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(st_->tls.native_handle(), &p, &n);
    // Empty when no protocol was selected. The selected bytes are not NUL-terminated, hence the
    // explicit length n.
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
  }
  std::string ServerName() const override {
    const char* name = SSL_get_servername(st_->tls.native_handle(), TLSEXT_NAMETYPE_host_name);
    // Empty when the client sent no host name.
    return name ? name : "";
  }

 private:
  std::shared_ptr<TlsState> st_;
};

}  // namespace

// Only two executor kinds are recognised: the io_context's own and a strand over it. Any other
// kind raises.
asio::io_context& ContextOf(const Stream::executor_type& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return io->context();
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>())
    return strand->get_inner_executor().context();
  ozk::Raise("net: stream without an io_context");
}

void Stream::Impl::Handshake(IoCallback cb) {
  // Success is posted rather than called inline, like every other completion.
  asio::post(Executor(), [cb = std::move(cb)]() mutable { cb({}, 0); });
}

void Stream::Impl::WaitWritable(IoCallback cb) {
  asio::post(Executor(), [cb = std::move(cb)]() mutable { cb(asio::error::operation_not_supported, 0); });
}

Stream Stream::Prepend(std::string bytes) && {
  // Example: with "cd" still unread and bytes "ab", the new stream reads "abcd" from position 0.
  // This stream is left without an Impl, so its destructor closes nothing.
  bytes.append(Pending());
  return Stream(std::move(impl_), std::move(bytes));
}

Stream::Stream(std::unique_ptr<Impl> impl, std::string pending) : impl_(std::move(impl)), pending_(std::move(pending)) {}

Stream::~Stream() { close(); }

void Stream::close() {
  if (impl_) impl_->Close();
}

void Stream::ReadSome(asio::mutable_buffer b, IoCallback cb) {
  if (pending_pos_ < pending_.size()) {
    // The copy fills at most the caller's buffer. Example: pending "abcdef" and a 4-byte buffer.
    // The first read gives "abcd" and moves the position to 4; the second gives "ef". After that
    // the string is released and the position reset.
    const std::size_t n = std::min(b.size(), pending_.size() - pending_pos_);
    std::memcpy(b.data(), pending_.data() + pending_pos_, n);
    pending_pos_ += n;
    if (pending_pos_ == pending_.size()) {
      pending_.clear();
      pending_.shrink_to_fit();
      pending_pos_ = 0;
    }
    // The completion is posted even though the bytes are already copied, so a read never completes
    // inside its caller.
    asio::post(get_executor(), [cb = std::move(cb), n]() mutable { cb({}, n); });
    return;
  }
  if (!impl_) {
    // Without an Impl there is no stream executor, so the error goes to the system executor.
    asio::post(asio::system_executor(), [cb = std::move(cb)]() mutable { cb(asio::error::bad_descriptor, 0); });
    return;
  }
  impl_->ReadSome(b, std::move(cb));
}

void Stream::WriteSome(const ConstBuffers& b, IoCallback cb) { impl_->WriteSome(b, std::move(cb)); }

Stream MakeStream(asio::ip::tcp::socket s) {
  return Stream(std::make_unique<SocketImpl<asio::ip::tcp::socket>>(std::move(s)));
}

Stream MakeStream(asio::local::stream_protocol::socket s) {
  return Stream(std::make_unique<SocketImpl<asio::local::stream_protocol::socket>>(std::move(s)));
}

Stream MakeStream(asio::ssl::stream<asio::ip::tcp::socket> s) { return Stream(std::make_unique<TlsImpl>(std::move(s))); }

void teardown(boost::beast::role_type, Stream& s, error_code& ec) {
  ec = {};
  // Both directions are shut at the socket level before the close, so a TLS stream ends here
  // without a close_notify. ec is always cleared.
  if (const int fd = s.native_handle(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  s.close();
}

}  // namespace net
