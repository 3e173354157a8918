#include "net/server.h"
#include "net/request_head.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "net/answer.h"
#include "net/body_rate.h"
#include "net/proxy_protocol.h"
#include "net/url.h"
#include "net/http2.h"
#include "ozk/assert.h"
#include "ozk/catch.h"
#include "ozk/logging.h"
#include "safefs/safefs.h"

namespace net {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Each I/O thread holds the state, so that a runtime destroyed on one of
// them stays whole until that thread has left io_context::run.
struct Runtime::State {
  struct Loop {
    // One thread runs it: the hint spares asio looking for another thread
    // to wake when events come in. Other threads may still post to it.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  };
  explicit State(std::size_t loops, std::size_t max_workers) : loops(loops), workers(max_workers) {}
  std::vector<Loop> loops;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  WorkerPool workers;
};

Runtime::Runtime(std::size_t io_threads, std::size_t max_workers)
    : state_(std::make_shared<State>(std::max<std::size_t>(io_threads, 1), max_workers)) {
  // OpenSSL's clean-up at exit must come after a runtime that ends at exit
  // too (the default one), so that its threads can let go of their state.
  OPENSSL_init_ssl(0, nullptr);
  for (auto& loop : state_->loops) {
    state_->threads.emplace_back([st = state_, io = &loop.io] {
      io->run();
      OPENSSL_thread_stop();  // TLS leaves per-thread state behind
    });
  }
}

Runtime::~Runtime() {
  for (auto& loop : state_->loops) {
    loop.work.reset();
    loop.io.stop();
  }
  for (auto& t : state_->threads) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

asio::io_context& Runtime::Io() { return state_->loops.front().io; }

asio::io_context& Runtime::NextIo() {
  auto& loops = state_->loops;
  return loops[state_->next.fetch_add(1, std::memory_order_relaxed) % loops.size()].io;
}

bool Runtime::OnIoThread() const {
  return std::ranges::any_of(state_->loops, [](auto& loop) { return loop.io.get_executor().running_in_this_thread(); });
}

WorkerPool& Runtime::Workers() { return state_->workers; }

std::shared_ptr<Runtime> DefaultRuntime() {
  // Owners never destroy it: it ends with the process, after every server
  // and taken-over connection that still refers to it.
  // One I/O thread per core: answers given at once keep them busy, and
  // since each runs its own connections they do not wake each other.
  static Runtime runtime(std::max(1u, std::thread::hardware_concurrency()), 256);
  static const std::shared_ptr<Runtime> rt(&runtime, [](Runtime*) {});
  return rt;
}

namespace {

constexpr std::size_t kInitialBuffer = 4096;
// Body bytes a handler may write before the header must go out.
constexpr std::size_t kBodyBuffer = 4096;
// Files up to this size are read and sent with the head, not with sendfile.
constexpr std::size_t kShortFile = 16 << 10;
// An unread request body up to this size is skipped to keep the
// connection; a larger one ends it.
constexpr std::int64_t kMaxDrain = 256 << 10;
constexpr auto kSweepEvery = std::chrono::milliseconds(250);

std::int64_t Now() { return Clock::now().time_since_epoch().count(); }

std::int64_t After(std::int64_t now, std::chrono::milliseconds d) {
  if (d.count() <= 0) return 0;
  return now + std::chrono::duration_cast<Clock::duration>(d).count();
}

// errno texts in lower case, as the system's errors read.
std::string ErrText(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::asio::error::get_system_category())
    return ozk::ErrnoCategory().message(ec.value());
  return ec.message();
}

std::string FormatAddr(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// A failure of the connection while a handler reads or writes.
[[noreturn]] void Broken(std::string_view what) { ozk::Raise(std::string(what)); }

// Parses a request head into a Request, and a chunked body into a buffer
// given for each call.
class Parser final : public http::basic_parser<true> {
 public:
  std::unique_ptr<Request> req;
  int reject = 400;  // status for a failed head
  int hosts = 0;
  bool bad_encoding = false;
  bool expect_continue = false;
  char* out = nullptr;
  std::size_t out_cap = 0, out_len = 0;

 private:
  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       error_code& ec) override {
    if (version / 10 != 1) {
      reject = 505;
      ec = http::error::bad_version;
      return;
    }
    try {
      req = std::make_unique<Request>(std::string(method), std::string(target));
    } catch (const std::exception&) {
      ec = http::error::bad_target;
      return;
    }
    req->Header().Reserve(16);  // a browser's usual fields without growing
    req->SetProtoMinor(version % 10);
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field f, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    if (is_header_done()) return;  // trailers are not kept
    const std::string_view v(value.data(), value.size());
    if (f == http::field::host) ++hosts;
    if (f == http::field::transfer_encoding && !EqualFold(v, "chunked")) bad_encoding = true;
    if (f == http::field::expect && EqualFold(v, "100-continue")) expect_continue = true;
    req->Header().Add(std::string_view(name.data(), name.size()), std::string(v));
  }
  void on_header_impl(error_code& ec) override {
    if (bad_encoding) {
      reject = 501;
      ec = http::error::bad_transfer_encoding;
    } else if (hosts > 1 || (hosts == 0 && req->ProtoMinor() >= 1 && req->Method() != "CONNECT")) {
      ec = http::error::bad_field;  // HTTP/1.1 needs exactly one Host
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view, error_code&) override { return 0; }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    const std::size_t n = std::min(body.size(), out_cap - out_len);
    std::memcpy(out + out_len, body.data(), n);
    out_len += n;
    return n;
  }
  void on_finish_impl(error_code&) override {}
};

// Every request parser reads heads of at most `max_header_bytes`, and
// leaves bodies to be streamed, so that they have no limit here. (Boost
// 1.74 compares a length with an empty limit as if it were exceeded: no
// boost::none.)
void Configure(Parser& p, std::size_t max_header_bytes) {
  p.header_limit(static_cast<std::uint32_t>(max_header_bytes));
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  p.eager(false);
}

// The status a head the parser refused is answered with.
int RejectStatus(const Parser& p, error_code ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::bad_version) return 505;
  return p.reject;
}

// sendfile has no MSG_NOSIGNAL: to a peer that hung up it would end the
// process with SIGPIPE. The signal is blocked on this thread for the call,
// and the one it raised is taken back before the mask is restored.
ssize_t SendFileNoSignal(int out, int in, std::int64_t count) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  const ssize_t r = ::sendfile(out, in, nullptr, static_cast<std::size_t>(std::min<std::int64_t>(count, 1 << 30)));
  const int err = errno;
  if (r < 0 && err == EPIPE) {
    const timespec none{};
    while (::sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return r;
}

// Sends with `send_some(left)`, which returns what send(2) does, until
// `left` bytes have gone or `ec` is set; false when the socket takes no
// more for now.
template <class SendSome>
bool SendWhileTaken(std::int64_t& left, error_code& ec, SendSome send_some) {
  while (!ec && left > 0) {
    const ssize_t r = send_some(left);
    if (r > 0) {
      left -= r;
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && errno == EAGAIN) {
      return false;
    } else {
      ec = r == 0 ? asio::error::eof : error_code(errno, boost::system::system_category());
    }
  }
  return true;
}

}  // namespace

// Conn::Parse and Conn::ReadBody on bytes at hand.
RequestHead ReadRequestHead(std::string_view bytes, std::size_t max_header_bytes, std::size_t piece) {
  RequestHead h;
  Parser p;
  Configure(p, max_header_bytes);
  error_code ec;
  h.head_bytes = p.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == http::error::need_more) return h;
  if (ec || !p.is_header_done()) {
    h.status = RejectStatus(p, ec);
    return h;
  }
  h.status = 0;
  h.request = std::move(p.req);
  h.request->SetWantsClose(!p.keep_alive());
  h.chunked = p.chunked();
  h.content_length = h.chunked ? 0 : static_cast<std::int64_t>(p.content_length().value_or(0));
  h.expect_continue = p.expect_continue;
  if (!h.chunked) return h;
  bytes.remove_prefix(h.head_bytes);
  std::string buf(std::max<std::size_t>(piece, 1), '\0');
  while (!bytes.empty()) {
    p.out = buf.data();
    p.out_cap = buf.size();
    p.out_len = 0;
    const std::size_t used = p.put(asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    h.body.append(buf.data(), p.out_len);
    if (p.is_done()) {
      h.body_done = true;
      break;
    }
    if (ec && ec != http::error::need_more) {
      h.body_malformed = true;
      break;
    }
    if (used == 0 && p.out_len == 0) break;  // the rest is too short to go on
  }
  return h;
}

namespace {

enum State : int { kHandshake, kIdle, kHead, kBusy, kSending, kClosed };

class Conn;

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions opts;
  std::shared_ptr<Runtime> rt;
  // The acceptors and everything that touches them once serving began.
  asio::strand<asio::io_context::executor_type> accept_strand;
  std::unique_ptr<asio::ip::tcp::acceptor> tcp;
  std::unique_ptr<asio::local::stream_protocol::acceptor> local;
  std::string addr;  // as bound
  std::unique_ptr<asio::steady_timer> sweep;
  std::int64_t idle = 0;  // idle time-out in clock ticks, 0: none

  std::mutex mu;
  std::condition_variable cv;
  std::list<Conn*> conns;  // every connection not closed and not taken over
  std::list<std::weak_ptr<http2::Connection>> h2;  // every HTTP/2 connection not ended
  bool listening = false;
  bool ended = false;
  ozk::Err end;
  std::atomic<bool> shutting{false};
  int accept_backoff_ms = 0;
  // Connections being served by client address, with max_conns_per_client.
  std::unordered_map<std::string, std::size_t> per_client;

  explicit Impl(ServerOptions o)
      : opts(std::move(o)),
        rt(opts.runtime ? opts.runtime : DefaultRuntime()),
        accept_strand(asio::make_strand(rt->Io())) {
    if (!opts.handler) {
      opts.handler = std::ref(DefaultRouter());
      if (!opts.at_once) opts.at_once = [](const Request& r) { return DefaultRouter().AtOnce(r); };
    }
    const auto idle_d = opts.idle_timeout.count() > 0 ? opts.idle_timeout : opts.read_timeout;
    idle = After(0, idle_d);
  }

  ozk::Err Listen();
  void Accept();
  void StartSweep();
  void Sweep();
  void End(ozk::Err err);
  void Register(Conn* c, std::list<Conn*>::iterator& it);
  // Counts a connection of `client`; false when it has its share already.
  bool Admit(const std::string& client);
  // Serves a TCP connection whose client is `remote` ("ip:port").
  void Launch(asio::ip::tcp::socket s, std::string remote, std::string client);
  // Reads the PROXY header of a balancer's connection, then launches it.
  void ReadProxyHeader(asio::ip::tcp::socket s);
  void ShutdownConns(bool idle_only);
  void StartHttp2(Stream s, const ConnInfo& info);
  bool Drained() const { return conns.empty() && h2.empty(); }
};

namespace {

class Conn final : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Server::Impl> srv, Stream s, std::string remote, std::optional<PeerCred> peer, bool tls)
      : srv_(std::move(srv)), stream_(std::move(s)), remote_(std::move(remote)), peer_(peer), tls_(tls) {
    fd_ = stream_.native_handle();
    plain_ = stream_.Plain();
  }

  // Runs on an I/O thread once the connection is accepted.
  void Start();
  int Fd() const { return fd_; }
  State GetState() const { return state_.load(std::memory_order_relaxed); }
  std::int64_t Deadline() const { return deadline_.load(std::memory_order_relaxed); }
  std::list<Conn*>::iterator registry;
  std::string counted_as;  // the client address it was admitted for, if counted
  bool registered = false;

  // Used by the response writer and the body reader on the worker.
  std::size_t ReadBody(std::span<char> buf);
  bool BodyDone() const { return body_done_; }
  // Bytes of body left: -1 unknown (chunked).
  std::int64_t BodyLeft() const { return chunked_ ? -1 : remaining_; }
  bool ContinueMissing() const { return expect_continue_ && !continue_sent_ && !body_done_; }
  void WriteAll(std::span<iovec> iov, bool more = false);
  // Sends `count` bytes of the file from its offset. What the socket does
  // not take at once is sent after the handler returned, from the I/O
  // threads, unless the handler writes again first.
  void SendFile(int in_fd, std::int64_t count);
  bool Plain() const { return plain_; }
  bool Shutting() const { return srv_->shutting.load(std::memory_order_relaxed); }
  bool Taken() const { return taken_; }
  Stream Release();
  bool close_after = false;

 private:
  enum class Head { kReady, kMore, kBad };

  void Read();
  void OnRead(error_code ec, std::size_t n);
  Head Parse();
  void Reject(int status);
  void Dispatch();
  // Runs the handlers of the requests at hand: at once on this I/O thread
  // while they answer from memory, the rest on a worker.
  void Run();
  bool AtOnce() const;
  void Serve();
  bool Next();
  void RunHandler();
  // The rest of an answer (bytes the socket did not take while served at
  // once, or a file's rest), sent as the socket takes it.
  void SendRest();
  void OnWritable(error_code ec);
  // Sends the rest of a file answer from this thread, waiting as needed.
  void FinishFile();
  void DropFile();
  void Drain();
  void Close();
  void Unregister();
  void MakeRoom();
  void SetState(State s, std::int64_t deadline) {
    deadline_.store(deadline, std::memory_order_relaxed);
    state_.store(s, std::memory_order_release);
  }
  std::size_t ReadSome(char* p, std::size_t n, std::int64_t deadline);
  // The deadline of the body's next read; fails a body that came too slowly.
  std::int64_t BodyDeadline();
  void Wait(short events, std::int64_t deadline);
  // Runs an operation of the stream and waits for it (TLS from a worker).
  std::size_t Await(const std::function<void(IoCallback)>& start, std::int64_t deadline);

  std::shared_ptr<Server::Impl> srv_;
  Stream stream_;
  int fd_ = -1;
  bool plain_ = true;
  std::string remote_;
  std::optional<PeerCred> peer_;
  bool tls_ = false;

  std::atomic<State> state_{kHandshake};
  std::atomic<std::int64_t> deadline_{0};

  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;

  std::optional<Parser> parser_;
  std::unique_ptr<Request> req_;
  std::int64_t first_byte_ = 0;
  std::int64_t read_deadline_ = 0, write_deadline_ = 0;
  bool chunked_ = false;
  std::int64_t remaining_ = 0;
  bool body_done_ = true;
  std::int64_t body_start_ = 0, body_got_ = 0;  // when the body began, bytes read of it
  bool expect_continue_ = false, continue_sent_ = false;
  bool taken_ = false;
  std::string reject_text_;
  bool fresh_ = true;  // no request yet: the first waits only the head time-out
  std::shared_ptr<Conn> keep_;  // alive while queued for a worker
  safefs::UniqueFd file_;       // a file answer's rest: its own descriptor,
  std::int64_t file_left_ = 0;  // and the bytes still to send
  // Served on an I/O thread, writes must not wait: what the socket does not
  // take is kept here and sent once the handler returned.
  bool at_once_ = false;
  std::string unsent_;

 public:
  std::string head_buf;  // the response head, reused from request to request
};

class BodyReader final : public Reader {
 public:
  explicit BodyReader(Conn& c) : c_(c) {}
  std::size_t Read(std::span<char> buf) override { return c_.ReadBody(buf); }

 private:
  Conn& c_;
};

// The answer to one request, written from the handler's thread.
class ConnWriter final : public AnswerWriter {
 public:
  ConnWriter(Conn& c, Request& r) : AnswerWriter(r.Method() == "HEAD"), c_(c), r_(r), out_(c.head_buf) {}

  void Write(std::string_view data) override;
  void Copy(Reader& r) override;
  void Flush() override;
  Stream TakeOver() override;

  // Completes the answer after the handler returned.
  void Finish();

 private:
  // Makes the status line and header; `final` when the whole body is known.
  void Commit(bool final);
  // Sends the head (when not yet sent), the pending bytes and `more`.
  void Send(std::string_view more, bool last);
  // Copies a file of at most kShortFile bytes.
  void CopyShortFile(Reader& r, std::size_t size);

  Conn& c_;
  Request& r_;
  bool head_sent_ = false, chunked_ = false, until_close_ = false;
  std::string& out_;  // the status line and header
};

void Conn::Start() {
  buf_ = std::make_unique<char[]>(kInitialBuffer);
  cap_ = kInitialBuffer;
  if (!tls_) {
    Read();
    return;
  }
  SetState(kHandshake, After(Now(), srv_->opts.header_timeout));
  stream_.Transport().Handshake([self = shared_from_this()](error_code ec, std::size_t) {
    if (ec) return self->Close();
    const std::string alpn = self->stream_.Transport().Alpn();
    if (alpn == "acme-tls/1") return self->Close();  // the handshake was the answer
    if (auto it = self->srv_->opts.protocols.find(alpn); it != self->srv_->opts.protocols.end()) {
      ConnInfo info{self->remote_, alpn, self->stream_.Transport().ServerName()};
      it->second(self->Release(), std::move(info));
      return;
    }
    if (alpn == "h2") {
      const ConnInfo info{self->remote_, alpn, self->stream_.Transport().ServerName()};
      return self->srv_->StartHttp2(self->Release(), info);
    }
    self->Read();
  });
}

void Conn::MakeRoom() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (cap_ - end_ >= 1024) return;
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (cap_ - end_ >= 1024) return;
  }
  const std::size_t ncap = cap_ * 2;
  auto nbuf = std::make_unique<char[]>(ncap);
  std::memcpy(nbuf.get(), buf_.get(), end_);
  buf_ = std::move(nbuf);
  cap_ = ncap;
}

// Waits, without a thread, for the next bytes of a request head.
void Conn::Read() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (cap_ > kInitialBuffer) {  // a large head needed it; idle connections stay small
      buf_ = std::make_unique<char[]>(kInitialBuffer);
      cap_ = kInitialBuffer;
    }
    const std::int64_t wait = fresh_ ? After(0, srv_->opts.header_timeout) : srv_->idle;
    SetState(kIdle, wait ? Now() + wait : 0);
  } else {
    SetState(kHead, Deadline());
  }
  MakeRoom();
  stream_.ReadSome(asio::buffer(buf_.get() + end_, cap_ - end_),
                   [self = shared_from_this()](error_code ec, std::size_t n) { self->OnRead(ec, n); });
}

void Conn::OnRead(error_code ec, std::size_t n) {
  if (ec) return Close();
  if (GetState() == kIdle) {
    first_byte_ = Now();
    const auto& o = srv_->opts;
    auto head_limit = o.header_timeout;
    if (o.read_timeout.count() > 0 && (head_limit.count() <= 0 || o.read_timeout < head_limit)) head_limit = o.read_timeout;
    SetState(kHead, After(first_byte_, head_limit));
  }
  end_ += n;
  switch (Parse()) {
    case Head::kReady:
      return Dispatch();
    case Head::kMore:
      return Read();
    case Head::kBad:
      return;
  }
}

Conn::Head Conn::Parse() {
  if (!parser_) Configure(parser_.emplace(), srv_->opts.max_header_bytes);
  error_code ec;
  const std::size_t used = parser_->put(asio::buffer(buf_.get() + begin_, end_ - begin_), ec);
  begin_ += used;
  if (ec == http::error::need_more) return Head::kMore;
  if (ec || !parser_->is_header_done()) {
    Reject(RejectStatus(*parser_, ec));
    return Head::kBad;
  }
  req_ = std::move(parser_->req);
  Request& r = *req_;
  chunked_ = parser_->chunked();
  remaining_ = chunked_ ? 0 : static_cast<std::int64_t>(parser_->content_length().value_or(0));
  body_done_ = !chunked_ && remaining_ == 0;
  expect_continue_ = parser_->expect_continue;
  continue_sent_ = false;
  r.SetRemoteAddr(remote_);
  r.SetPeer(peer_);
  r.SetTLS(tls_);
  r.SetWantsClose(!parser_->keep_alive());
  r.SetBody(std::make_unique<BodyReader>(*this), chunked_ ? -1 : remaining_);
  if (!chunked_) parser_.reset();
  return Head::kReady;
}

void Conn::Reject(int status) {
  const std::string_view text = StatusText(status);
  reject_text_ = ozk::Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%d %s", status, text,
      status, text);
  SetState(kBusy, 0);
  asio::async_write(stream_, asio::buffer(reject_text_),
                    [self = shared_from_this()](error_code, std::size_t) { self->Close(); });
}

void Conn::Dispatch() {
  fresh_ = false;
  const auto& o = srv_->opts;
  read_deadline_ = After(first_byte_, o.read_timeout);
  const std::int64_t now = Now();
  write_deadline_ = After(now, o.write_timeout);
  body_start_ = now;
  body_got_ = 0;
  SetState(kBusy, 0);
  Run();
}

// Only a plain connection's request without a body qualifies: its handler
// then has nothing to wait for but the socket, and writes to that are kept
// instead of waited for.
bool Conn::AtOnce() const {
  const auto& at_once = srv_->opts.at_once;
  return at_once && plain_ && body_done_ && !expect_continue_ && at_once(*req_);
}

void Conn::Run() {
  // Requests already read (pipelined) are answered in turn; a socket that
  // stops taking answers stops that until it takes the rest.
  while (AtOnce()) {
    at_once_ = true;
    RunHandler();
    at_once_ = false;
    if (taken_) return;
    if (!unsent_.empty() || file_) return SendRest();
    if (!Next()) return;
  }
  // The task holds the connection through keep_, so that it fits into
  // std::function without an allocation.
  keep_ = shared_from_this();
  srv_->rt->Workers().Submit([c = this] {
    auto self = std::move(c->keep_);
    self->Serve();
  });
}

// The worker's part: handle requests while their heads are at hand, then
// give the connection back to the I/O threads.
void Conn::Serve() {
  do {
    RunHandler();
    if (taken_) return;
    // A file the socket did not take at once goes on without this thread.
    if (file_) return SendRest();
  } while (Next());
}

// After an answer: true when the next request's head is at hand; else the
// connection waits for more on the I/O threads, or has ended.
bool Conn::Next() {
  if (close_after || srv_->shutting.load()) {
    Close();
    return false;
  }
  parser_.reset();
  req_.reset();
  first_byte_ = Now();
  SetState(kHead, 0);
  if (begin_ == end_) {
    Read();
    return false;
  }
  switch (Parse()) {
    case Head::kReady:
      read_deadline_ = After(first_byte_, srv_->opts.read_timeout);
      write_deadline_ = After(Now(), srv_->opts.write_timeout);
      SetState(kBusy, 0);
      return true;
    case Head::kMore:
      SetState(kHead, After(first_byte_, srv_->opts.header_timeout));
      Read();
      return false;
    case Head::kBad:
      return false;
  }
  return false;
}

void Conn::SendRest() {
  SetState(kSending, write_deadline_);
  stream_.WaitWritable([self = shared_from_this()](error_code ec, std::size_t) { self->OnWritable(ec); });
}

void Conn::OnWritable(error_code ec) {
  // The bytes kept go first, then a file's rest.
  auto unsent = static_cast<std::int64_t>(unsent_.size());
  const bool all = SendWhileTaken(unsent, ec,
                                  [&](std::int64_t left) {
                                    return ::send(fd_, unsent_.data() + unsent_.size() - left, std::size_t(left),
                                                  MSG_NOSIGNAL | MSG_DONTWAIT);
                                  }) &&
                   SendWhileTaken(file_left_, ec,
                                  [&](std::int64_t left) { return SendFileNoSignal(fd_, file_.get(), left); });
  unsent_.erase(0, unsent_.size() - std::size_t(unsent));
  if (!all) return SendRest();
  DropFile();
  if (ec) return Close();
  if (Next()) Dispatch();
}

void Conn::FinishFile() {
  if (!file_) return;
  const safefs::UniqueFd fd = std::move(file_);
  SendFile(fd.get(), std::exchange(file_left_, 0));
}

void Conn::DropFile() {
  file_.reset();
  file_left_ = 0;
}

void Conn::RunHandler() {
  Request& r = *req_;
  close_after = r.WantsClose();
  ConnWriter w(*this, r);
  const ozk::Err err = ozk::Catch([&] {
    if (r.RequestURI() == "*") {
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(r.Method() == "OPTIONS" ? 200 : 400);
      return;
    }
    srv_->opts.handler(w, r);
  });
  if (taken_) return;
  if (err) {
    close_after = true;
    if (w.Committed()) return;
    w.Reset();
    w.Header().Set("Connection", "close");
    Error(w, StatusText(500), 500);
  }
  try {
    w.Finish();
  } catch (const std::exception&) {
    close_after = true;
    return;
  }
  if (!close_after) Drain();
}

// Skips what the handler left of the body so that the next request can be
// read; a large rest ends the connection instead.
void Conn::Drain() {
  if (body_done_) return;
  if (ContinueMissing() || (!chunked_ && remaining_ > kMaxDrain)) {
    close_after = true;
    return;
  }
  try {
    std::int64_t total = 0;
    char sink[8192];
    while (!body_done_) {
      total += static_cast<std::int64_t>(ReadBody(sink));
      if (total > kMaxDrain) {
        close_after = true;
        return;
      }
    }
  } catch (const std::exception&) {
    close_after = true;
  }
}

void Conn::Wait(short events, std::int64_t deadline) {
  pollfd p{fd_, events, 0};
  for (;;) {
    int ms = -1;
    if (deadline) {
      const std::int64_t left = deadline - Now();
      if (left <= 0) Broken("i/o timeout");
      ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(left)).count()) + 1;
    }
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return;
    if (r < 0 && errno != EINTR) throw ozk::SysError(errno, "poll");
  }
}

std::size_t Conn::Await(const std::function<void(IoCallback)>& start, std::int64_t deadline) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  std::size_t n = 0;
  start([&](error_code e, std::size_t k) {
    std::lock_guard lock(m);
    ec = e;
    n = k;
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  bool timed_out = false;
  if (deadline) {
    const auto tp = Clock::time_point(Clock::duration(deadline));
    if (!cv.wait_until(lock, tp, [&] { return done; })) {
      timed_out = true;
      ::shutdown(fd_, SHUT_RDWR);  // ends the operation
    }
  }
  cv.wait(lock, [&] { return done; });
  if (timed_out) Broken("i/o timeout");
  if (ec == asio::error::eof) return 0;
  if (ec) Broken(ErrText(ec));
  return n;
}

std::int64_t Conn::BodyDeadline() {
  const auto& o = srv_->opts;
  const std::int64_t now = Now();
  if (BodyTooSlow(Clock::duration(now - body_start_), body_got_, o.body_timeout, o.min_body_rate)) {
    Broken("request body too slow");
  }
  const std::int64_t next = After(now, o.body_timeout);
  if (read_deadline_ != 0 && (next == 0 || read_deadline_ < next)) return read_deadline_;
  return next;
}

std::size_t Conn::ReadSome(char* p, std::size_t n, std::int64_t deadline) {
  if (!plain_) {
    return Await([&](IoCallback cb) { stream_.ReadSome(asio::buffer(p, n), std::move(cb)); }, deadline);
  }
  for (;;) {
    const ssize_t r = ::recv(fd_, p, n, MSG_DONTWAIT);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) throw ozk::SysError(errno, "read");
    Wait(POLLIN, deadline);
  }
}

std::size_t Conn::ReadBody(std::span<char> buf) {
  if (body_done_ || buf.empty()) return 0;
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    iovec iov{const_cast<char*>(kContinue.data()), kContinue.size()};
    WriteAll({&iov, 1});
  }
  if (!chunked_) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(remaining_, buf.size()));
    std::size_t n;
    if (begin_ < end_) {
      n = std::min(want, end_ - begin_);
      std::memcpy(buf.data(), buf_.get() + begin_, n);
      begin_ += n;
      body_got_ += static_cast<std::int64_t>(n);
    } else {
      n = ReadSome(buf.data(), want, BodyDeadline());
      if (n == 0) Broken("unexpected EOF");
      body_got_ += static_cast<std::int64_t>(n);
    }
    remaining_ -= static_cast<std::int64_t>(n);
    body_done_ = remaining_ == 0;
    return n;
  }
  for (;;) {
    if (begin_ < end_) {
      parser_->out = buf.data();
      parser_->out_cap = buf.size();
      parser_->out_len = 0;
      error_code ec;
      const std::size_t used = parser_->put(asio::buffer(buf_.get() + begin_, end_ - begin_), ec);
      begin_ += used;
      const std::size_t got = parser_->out_len;
      if (parser_->is_done()) body_done_ = true;
      if (got > 0 || body_done_) return got;
      if (ec && ec != http::error::need_more) Broken("malformed chunked encoding");
      if (!ec && used > 0) continue;
    }
    if (begin_ == end_) begin_ = end_ = 0;
    if (cap_ - end_ < 1024 && begin_ > 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (cap_ - end_ < 1024) {
      if (cap_ >= srv_->opts.max_header_bytes + kInitialBuffer) Broken("chunk header too long");
      MakeRoom();
    }
    const std::size_t n = ReadSome(buf_.get() + end_, cap_ - end_, BodyDeadline());
    if (n == 0) Broken("unexpected EOF");
    body_got_ += static_cast<std::int64_t>(n);
    end_ += n;
  }
}

void Conn::WriteAll(std::span<iovec> iov, bool more) {
  FinishFile();
  std::size_t i = 0;
  while (i < iov.size() && iov[i].iov_len == 0) ++i;
  const auto keep_rest = [&] {
    for (; i < iov.size(); ++i) unsent_.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  };
  if (!unsent_.empty()) return keep_rest();  // later writes queue behind a kept one
  if (!plain_) {
    for (; i < iov.size(); ++i) {
      const char* p = static_cast<const char*>(iov[i].iov_base);
      std::size_t left = iov[i].iov_len;
      while (left > 0) {
        const std::size_t n = Await(
            [&](IoCallback cb) {
              Stream::ConstBuffers b;
              b.push_back(asio::buffer(p, left));
              stream_.WriteSome(b, std::move(cb));
            },
            write_deadline_);
        if (n == 0) Broken("write: broken pipe");
        p += n;
        left -= n;
      }
    }
    return;
  }
  while (i < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + i;
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - i, IOV_MAX);
    const ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) throw ozk::SysError(errno, "write");
      if (at_once_) return keep_rest();
      Wait(POLLOUT, write_deadline_);
      continue;
    }
    auto n = static_cast<std::size_t>(r);
    while (i < iov.size() && n >= iov[i].iov_len) n -= iov[i++].iov_len;
    if (i < iov.size()) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + n;
      iov[i].iov_len -= n;
    }
  }
}

void Conn::SendFile(int in_fd, std::int64_t count) {
  FinishFile();
  while (count > 0) {
    const ssize_t r = SendFileNoSignal(fd_, in_fd, count);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) throw ozk::SysError(errno, "sendfile");
      // The caller's descriptor goes away with its reader: keep one of our
      // own, sharing the file offset.
      file_.reset(::fcntl(in_fd, F_DUPFD_CLOEXEC, 0));
      if (!file_) {
        Wait(POLLOUT, write_deadline_);
        continue;
      }
      file_left_ = count;
      return;
    }
    if (r == 0) Broken("sendfile: file shrank");
    count -= r;
  }
}

Stream Conn::Release() {
  FinishFile();
  taken_ = true;
  Unregister();
  std::string rest(buf_.get() + begin_, end_ - begin_);
  begin_ = end_ = 0;
  return std::move(stream_).Prepend(std::move(rest));
}

void Conn::Unregister() {
  std::lock_guard lock(srv_->mu);
  state_.store(kClosed);
  if (registered) {
    srv_->conns.erase(registry);
    registered = false;
    if (!counted_as.empty()) {
      const auto it = srv_->per_client.find(counted_as);
      if (it != srv_->per_client.end() && --it->second == 0) srv_->per_client.erase(it);
    }
    srv_->cv.notify_all();
  }
}

void Conn::Close() {
  DropFile();
  Unregister();
  stream_.close();
}

void ConnWriter::Commit(bool final) {
  const bool body_ok = BeginCommit();
  Headers& h = header_;
  if (!body_ok) {
    h.Del("Transfer-Encoding");
  } else if (declared_ < 0) {
    if (final) {
      if (!head_ || written_ > 0) h.Set("Content-Length", std::to_string(written_));
    } else if (r_.ProtoMinor() >= 1) {
      chunked_ = !head_;
      if (chunked_) h.Set("Transfer-Encoding", "chunked");
    } else {
      until_close_ = true;  // HTTP/1.0 without a length: the end of the body is the end of the connection
    }
  }
  if (declared_ >= 0 || !body_ok) h.Del("Transfer-Encoding");
  SniffContentType(body_ok);
  // A body the handler left unread is skipped afterwards only when short.
  if (!c_.BodyDone() && (c_.ContinueMissing() || c_.BodyLeft() < 0 || c_.BodyLeft() > kMaxDrain)) c_.close_after = true;
  if (until_close_ || c_.Shutting() || EqualFold(h.Get("Connection"), "close")) c_.close_after = true;
  if (c_.close_after) {
    h.Set("Connection", "close");
  } else if (r_.ProtoMinor() == 0) {
    h.Set("Connection", "keep-alive");
  }

  out_.clear();
  out_ += "HTTP/1.1 ";
  char num[16];
  out_.append(num, static_cast<std::size_t>(std::to_chars(num, num + sizeof num, status_).ptr - num));
  out_ += ' ';
  const std::string_view text = StatusText(status_);
  out_ += text.empty() ? "status code " + std::to_string(status_) : std::string(text);
  out_ += "\r\n";
  if (!h.Has("Date")) {
    out_ += "Date: ";
    out_ += HttpDate();
    out_ += "\r\n";
  }
  for (const auto& [k, v] : h.Fields()) {
    out_ += k;
    out_ += ": ";
    const std::size_t at = out_.size();
    out_ += v;
    // A line end in a value would start a field of its own.
    std::replace_if(out_.begin() + static_cast<std::ptrdiff_t>(at), out_.end(),
                    [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
    out_ += "\r\n";
  }
  out_ += "\r\n";
}

void ConnWriter::Send(std::string_view more, bool last) {
  char chunk_head[24];
  iovec iov[5];
  int n = 0;
  if (!head_sent_) {
    iov[n++] = {out_.data(), out_.size()};
    head_sent_ = true;
  }
  const std::size_t body = NoBody() ? 0 : pend_.size() + more.size();
  if (chunked_ && body > 0) {
    const int len = std::snprintf(chunk_head, sizeof chunk_head, "%zx\r\n", body);
    iov[n++] = {chunk_head, static_cast<std::size_t>(len)};
  }
  if (body > 0) {
    iov[n++] = {pend_.data(), pend_.size()};
    iov[n++] = {const_cast<char*>(more.data()), more.size()};
  }
  static constexpr std::string_view kCrlf = "\r\n", kLastChunk = "\r\n0\r\n\r\n";
  if (chunked_ && (body > 0 || last)) {
    const std::string_view tail = last ? (body > 0 ? kLastChunk : kLastChunk.substr(2)) : kCrlf;
    iov[n++] = {const_cast<char*>(tail.data()), tail.size()};
  }
  c_.WriteAll({iov, static_cast<std::size_t>(n)});
  pend_.clear();
}

void ConnWriter::Write(std::string_view data) {
  if (c_.Taken()) ozk::Raise("http: connection has been taken over");
  if (status_ == 0) status_ = 200;
  if (data.empty()) return;
  Count(data.size());
  if (committed_ && NoBody()) return;
  if (pend_.size() + data.size() <= kBodyBuffer) {
    if (pend_.capacity() < kBodyBuffer) pend_.reserve(kBodyBuffer);
    pend_.append(data);
    return;
  }
  if (!committed_) Commit(false);
  Send(data, false);
}

void ConnWriter::Flush() {
  if (c_.Taken()) ozk::Raise("http: connection has been taken over");
  if (!committed_) Commit(false);
  if (!head_sent_ || !pend_.empty()) Send({}, false);
}

void ConnWriter::Copy(Reader& r) {
  if (c_.Taken()) ozk::Raise("http: connection has been taken over");
  if (status_ == 0) status_ = 200;
  const std::int64_t whole = FileSize(r);
  if (whole >= 0 && whole <= static_cast<std::int64_t>(kShortFile) && !NoBody())
    return CopyShortFile(r, static_cast<std::size_t>(whole));
  const std::int64_t size = FileBytesLeft(r, whole);
  if (size < 0) return ResponseWriter::Copy(r);
  DeclareLength(size);
  if (!committed_) Commit(false);
  if (chunked_) return ResponseWriter::Copy(r);
  if (!c_.Plain()) return CopyAtMost(r, size);
  Count(static_cast<std::size_t>(size));
  if (NoBody()) {
    if (!head_sent_) Send({}, false);
    return;
  }
  if (!head_sent_ || !pend_.empty()) {
    iovec iov[2] = {{nullptr, 0}, {pend_.data(), pend_.size()}};
    if (!head_sent_) iov[0] = {out_.data(), out_.size()};
    head_sent_ = true;
    c_.WriteAll(iov, size > 0);
    pend_.clear();
  }
  c_.SendFile(r.Fd(), size);
}

// A short file costs less read than sent with sendfile (and its signal
// guard), and leaves with the head in one write. Its size bounds what is
// left from any offset, so no look-up of the offset is needed either.
void ConnWriter::CopyShortFile(Reader& r, std::size_t size) {
  std::array<char, kShortFile> buf;
  std::size_t n = 0;
  while (n < size) {
    const std::size_t got = r.Read(std::span(buf).subspan(n, size - n));
    if (got == 0) break;
    n += got;
  }
  DeclareLength(static_cast<std::int64_t>(n));
  Write(std::string_view(buf.data(), n));
}

Stream ConnWriter::TakeOver() {
  if (c_.Taken()) ozk::Raise("http: connection has been taken over");
  if (status_ != 0) Flush();
  return c_.Release();
}

void ConnWriter::Finish() {
  if (!committed_) {
    if (status_ == 0) status_ = 200;
    Commit(true);
    Send({}, true);
    return;
  }
  if (!pend_.empty() || chunked_) Send({}, true);
  if (declared_ >= 0 && written_ < declared_ && !NoBody()) c_.close_after = true;
}

}  // namespace

bool Server::Impl::Admit(const std::string& client) {
  std::lock_guard lock(mu);
  std::size_t& n = per_client[client];
  if (n >= opts.max_conns_per_client) return false;
  ++n;
  return true;
}

void Server::Impl::Register(Conn* c, std::list<Conn*>::iterator& it) {
  std::lock_guard lock(mu);
  it = conns.insert(conns.end(), c);
  c->registered = true;
}

ozk::Err Server::Impl::Listen() {
  std::lock_guard lock(mu);
  if (listening) return {};
  const std::string& a = opts.addr;
  const bool unix_socket = !a.empty() && (a.front() == '@' || a.front() == '/');
  const std::string net = unix_socket ? "unix" : "tcp";
  const auto fail = [&](std::string_view op, const error_code& ec) {
    return ozk::Err(ozk::Errorf("listen %s %s: %s: %s", net, a, op, ErrText(ec)));
  };
  error_code ec;
  if (unix_socket) {
    std::string path = a;
    if (path.front() == '@') path.front() = '\0';
    asio::local::stream_protocol::endpoint ep(path);
    auto acc = std::make_unique<asio::local::stream_protocol::acceptor>(accept_strand);
    if (acc->open(ep.protocol(), ec); ec) return fail("socket", ec);
    if (acc->bind(ep, ec); ec) return fail("bind", ec);
    if (acc->listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen", ec);
    local = std::move(acc);
    addr = a;
  } else {
    const std::size_t colon = a.rfind(':');
    if (colon == std::string::npos) return ozk::Err(ozk::Errorf("listen tcp %s: address %s: missing port in address", a, a));
    std::string host = a.substr(0, colon);
    const std::string port = a.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    asio::ip::tcp::endpoint ep;
    if (host.empty()) {
      ep = asio::ip::tcp::endpoint(asio::ip::tcp::v6(), 0);
    } else {
      asio::ip::tcp::resolver res(rt->Io());
      auto results = res.resolve(host, port, asio::ip::tcp::resolver::passive | asio::ip::tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) return ozk::Err(ozk::Errorf("listen tcp %s: lookup %s: %s", a, host, ec ? ec.message() : "no such host"));
      ep = results.begin()->endpoint();
    }
    unsigned long port_num = 0;
    const auto [p, perr] = std::from_chars(port.data(), port.data() + port.size(), port_num);
    if (perr != std::errc() || p != port.data() + port.size() || port_num > 65535)
      return ozk::Err(ozk::Errorf("listen tcp %s: address %s: invalid port", a, port));
    ep.port(static_cast<unsigned short>(port_num));
    auto acc = std::make_unique<asio::ip::tcp::acceptor>(accept_strand);
    if (acc->open(ep.protocol(), ec); ec) return fail("socket", ec);
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
    if (acc->bind(ep, ec); ec) return fail("bind", ec);
    if (acc->listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen", ec);
    addr = FormatAddr(acc->local_endpoint());
    tcp = std::move(acc);
  }
  listening = true;
  return {};
}

void Server::Impl::Accept() {
  auto self = shared_from_this();
  const auto retry = [self](const error_code& ec) {
    if (ec == asio::error::operation_aborted || self->shutting.load()) return false;
    // Out of descriptors or memory: wait a little and try again.
    self->accept_backoff_ms = std::min(1000, self->accept_backoff_ms ? self->accept_backoff_ms * 2 : 5);
    auto t = std::make_shared<asio::steady_timer>(self->accept_strand, std::chrono::milliseconds(self->accept_backoff_ms));
    t->async_wait([self, t](error_code) { self->Accept(); });
    if (ec != asio::error::no_descriptors && ec != asio::error::no_buffer_space && ec != asio::error::no_memory &&
        ec != asio::error::connection_aborted)
      ozk::Log("net: accept: %s; retrying in %dms", ErrText(ec), self->accept_backoff_ms);
    return true;
  };
  if (tcp) {
    // Accepted sockets belong to the context, not to the acceptor's strand.
    tcp->async_accept(rt->NextIo(), [self, retry](error_code ec, asio::ip::tcp::socket s) {
      if (ec) {
        if (!retry(ec)) self->End(ozk::Errorf("http: Server closed"));
        return;
      }
      self->accept_backoff_ms = 0;
      error_code ignored;
      s.set_option(asio::ip::tcp::no_delay(true), ignored);
      s.non_blocking(true, ignored);
      const std::string remote = FormatAddr(s.remote_endpoint(ignored));
      const std::string client(HostPart(remote));
      const auto& balancers = self->opts.proxy_from;
      if (std::find(balancers.begin(), balancers.end(), client) != balancers.end()) {
        self->ReadProxyHeader(std::move(s));
      } else {
        self->Launch(std::move(s), remote, client);
      }
      self->Accept();
    });
  } else {
    local->async_accept(rt->NextIo(), [self, retry](error_code ec, asio::local::stream_protocol::socket s) {
      if (ec) {
        if (!retry(ec)) self->End(ozk::Errorf("http: Server closed"));
        return;
      }
      self->accept_backoff_ms = 0;
      error_code ignored;
      s.non_blocking(true, ignored);
      std::optional<PeerCred> peer;
      ucred uc{};
      socklen_t len = sizeof uc;
      if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_PEERCRED, &uc, &len) == 0) peer = PeerCred{uc.pid, uc.uid, uc.gid};
      auto c = std::make_shared<Conn>(self, MakeStream(std::move(s)), "@", peer, false);
      self->Register(c.get(), c->registry);
      c->Start();
      self->Accept();
    });
  }
}

void Server::Impl::Launch(asio::ip::tcp::socket s, std::string remote, std::string client) {
  if (opts.max_conns_per_client > 0) {
    if (!Admit(client)) {
      if (!opts.tls) {
        static constexpr std::string_view kBusy =
            "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 40\r\nConnection: close\r\n\r\ntoo many connections from your address\r\n";
        (void)::send(s.native_handle(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      return;
    }
  } else {
    client.clear();
  }
  Stream stream = opts.tls ? MakeStream(asio::ssl::stream<asio::ip::tcp::socket>(std::move(s), *opts.tls))
                           : MakeStream(std::move(s));
  auto c = std::make_shared<Conn>(shared_from_this(), std::move(stream), std::move(remote), std::nullopt,
                                  static_cast<bool>(opts.tls));
  c->counted_as = std::move(client);
  Register(c.get(), c->registry);
  c->Start();
}

namespace {

// A balancer's connection until its PROXY header is in. The bytes are
// looked at in place and taken off the socket only as far as they are the
// header's: while the header is incomplete all of them are, and once it is
// complete exactly its length; what follows stays for HTTP or TLS.
struct ProxyRead : std::enable_shared_from_this<ProxyRead> {
  ProxyRead(std::shared_ptr<Server::Impl> srv, asio::ip::tcp::socket s)
      : srv(std::move(srv)), sock(std::move(s)), strand(asio::make_strand(sock.get_executor())), timer(strand) {}

  void Start(std::chrono::milliseconds limit) {
    if (limit.count() > 0) {
      timer.expires_after(limit);
      // On the strand, as the reads are: the two never run at once.
      timer.async_wait([self = shared_from_this()](error_code ec) {
        if (ec || !self->sock.is_open()) return;  // cancelled, or the header came
        error_code ignored;
        self->sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        self->sock.cancel(ignored);
      });
    }
    Wait();
  }

  void Wait() {
    sock.async_wait(asio::ip::tcp::socket::wait_read,
                    asio::bind_executor(strand, [self = shared_from_this()](error_code ec) { self->OnReady(ec); }));
  }

  void OnReady(error_code ec) {
    if (ec) return Fail();
    char buf[kMaxProxyHeader];
    const ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf - got.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Wait();
    if (n <= 0) return Fail();
    const std::string seen = got + std::string(buf, std::size_t(n));
    ProxyHeader h;
    switch (ParseProxyHeader(seen, h)) {
      case ProxyParse::NeedMore:
        if (seen.size() >= kMaxProxyHeader || !Take(std::size_t(n))) return Fail();
        return Wait();
      case ProxyParse::Invalid:
        return Fail();
      case ProxyParse::Done:
        break;
    }
    if (!Take(h.length - got.size())) return Fail();
    timer.cancel();
    error_code ignored;
    const std::string remote = h.source ? *h.source : FormatAddr(sock.remote_endpoint(ignored));
    srv->Launch(std::move(sock), remote, std::string(HostPart(remote)));
  }

  // Takes `n` bytes that were looked at off the socket, as header.
  bool Take(std::size_t n) {
    char buf[kMaxProxyHeader];
    if (n == 0) return true;
    const ssize_t got_now = ::recv(sock.native_handle(), buf, n, MSG_DONTWAIT);
    if (got_now != ssize_t(n)) return false;
    got.append(buf, n);
    return true;
  }

  void Fail() {
    timer.cancel();
    error_code ignored;
    sock.close(ignored);
  }

  std::shared_ptr<Server::Impl> srv;
  asio::ip::tcp::socket sock;
  asio::strand<asio::ip::tcp::socket::executor_type> strand;
  asio::steady_timer timer;
  std::string got;  // the header's bytes taken so far
};

}  // namespace

void Server::Impl::ReadProxyHeader(asio::ip::tcp::socket s) {
  std::make_shared<ProxyRead>(shared_from_this(), std::move(s))->Start(opts.header_timeout);
}

void Server::Impl::StartSweep() {
  sweep = std::make_unique<asio::steady_timer>(rt->Io());
  Sweep();
}

// Ends connections whose head or keep-alive wait took too long, by shutting
// their sockets down: the pending read then fails on its own thread.
void Server::Impl::Sweep() {
  {
    std::lock_guard lock(mu);
    if (ended && Drained()) return;
    const std::int64_t now = Now();
    for (Conn* c : conns) {
      const State s = c->GetState();
      const std::int64_t d = c->Deadline();
      const bool waiting = s == kIdle || s == kHead || s == kHandshake || s == kSending;
      if (waiting && ((d && now > d) || (shutting.load() && s == kIdle))) ::shutdown(c->Fd(), SHUT_RDWR);
    }
  }
  sweep->expires_after(kSweepEvery);
  sweep->async_wait([weak = weak_from_this()](error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->Sweep();
  });
}

void Server::Impl::End(ozk::Err err) {
  std::lock_guard lock(mu);
  if (ended) return;
  ended = true;
  end = std::move(err);
  cv.notify_all();
}

void Server::Impl::ShutdownConns(bool idle_only) {
  std::vector<std::shared_ptr<http2::Connection>> h2conns;
  {
    std::lock_guard lock(mu);
    for (Conn* c : conns) {
      const State s = c->GetState();
      if (!idle_only || s == kIdle) ::shutdown(c->Fd(), SHUT_RDWR);
    }
    for (const auto& w : h2)
      if (auto c = w.lock()) h2conns.push_back(std::move(c));
  }
  // Outside the lock: the last reference may end a connection, which
  // takes the lock to leave the list.
  for (const auto& c : h2conns) c->Shutdown(idle_only);
}

void Server::Impl::StartHttp2(Stream s, const ConnInfo& info) {
  std::list<std::weak_ptr<http2::Connection>>::iterator it;
  {
    std::lock_guard lock(mu);
    if (shutting.load()) return;
    it = h2.emplace(h2.end());
  }
  http2::Options o;
  o.handler = opts.handler;
  o.runtime = rt;
  o.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(idle));
  o.read_timeout = opts.read_timeout;
  o.write_timeout = opts.write_timeout;
  o.header_timeout = opts.header_timeout;
  o.body_timeout = opts.body_timeout;
  o.min_body_rate = opts.min_body_rate;
  o.max_header_bytes = opts.max_header_bytes;
  auto c = http2::Serve(std::move(s), info, std::move(o), [self = shared_from_this(), it] {
    std::lock_guard lock(self->mu);
    self->h2.erase(it);
    self->cv.notify_all();
  });
  std::lock_guard lock(mu);
  *it = c;
}

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

Server::~Server() { Close(); }

ozk::Err Server::Listen() { return impl_->Listen(); }

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->addr;
}

ozk::Err Server::Serve() {
  if (ozk::Err err = impl_->Listen()) return err;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->ended) return impl_->end;
  }
  asio::post(impl_->accept_strand, [impl = impl_] {
    impl->StartSweep();
    impl->Accept();
  });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->ended; });
  return impl_->end;
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  auto impl = impl_;
  if (impl->shutting.exchange(true)) return;
  // On an I/O thread nothing that needs one may be waited for: the rest
  // then goes on without the caller.
  const bool on_io = impl->rt->OnIoThread();
  std::promise<void> closed;
  asio::dispatch(impl->accept_strand, [impl, &closed, on_io] {
    error_code ec;
    if (impl->tcp) impl->tcp->close(ec);
    if (impl->local) impl->local->close(ec);
    if (!on_io) closed.set_value();
  });
  if (!on_io) closed.get_future().wait();
  impl->End(ozk::Errorf("http: Server closed"));
  impl->ShutdownConns(true);
  if (on_io) {
    if (grace.count() <= 0) return impl->ShutdownConns(false);
    auto t = std::make_shared<asio::steady_timer>(impl->rt->Io(), grace);
    t->async_wait([impl, t](error_code) { impl->ShutdownConns(false); });
    return;
  }
  std::unique_lock lock(impl->mu);
  if (!impl->cv.wait_for(lock, grace, [&] { return impl->Drained(); })) {
    lock.unlock();
    impl->ShutdownConns(false);
    lock.lock();
    impl->cv.wait(lock, [&] { return impl->Drained(); });
  }
}

void Server::Close() { Shutdown(std::chrono::milliseconds(0)); }

}  // namespace net
