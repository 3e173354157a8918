/*
 * Serves HTTP/2 over nghttp2. A Conn owns the session and works on one strand: it feeds socket
 * reads to the library, writes what the library produces, and learns of heads and data through
 * static callbacks. Each request gets a StreamState that the strand and a worker thread share. The
 * worker runs the handler with a BodyReader, which drains the stream's input queue, and a Writer,
 * which fills its output queue; both work under the stream's mutex. Anything the worker needs done
 * on the session goes back to the strand through Post, and ReadAnswer hands queued answer bytes to
 * the library, deferring when none are ready.
 */
#include "net/http2.h"

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/answer.h"
#include "net/body_rate.h"
#include "net/server.h"
#include "ozk/assert.h"
#include "ozk/catch.h"

namespace net::http2 {
namespace {

using Clock = std::chrono::steady_clock;

// Sent to the peer as SETTINGS_MAX_CONCURRENT_STREAMS in Start.
constexpr std::uint32_t kMaxStreams = 100;
// What a peer may send ahead of the handlers' reads: per stream, and on the
// whole connection.
constexpr std::int32_t kStreamWindow = 256 << 10;
constexpr std::int32_t kConnectionWindow = 1 << 20;
// Read bytes are given back to flow control in batches, or when a handler
// has read all there is.
constexpr std::size_t kConsumeBatch = 16 << 10;
// Size of the one socket read buffer; each OnRead passes at most this many bytes to the library.
constexpr std::size_t kReadBuffer = 32 << 10;
// Flush stops gathering library output once the buffer reaches this size, so one write can go past
// it by at most one chunk from mem_send.
constexpr std::size_t kWriteBatch = 64 << 10;
// Answer bytes queued per stream before the handler's writes wait; small
// writes are joined into pieces of up to kPiece.
constexpr std::size_t kOutLimit = 64 << 10;
constexpr std::size_t kPiece = 16 << 10;
// Answer bytes held before the head goes out, so that short answers get a
// Content-Length.
constexpr std::size_t kBodyBuffer = 4096;

// Raises the text as an ozk error and never returns; it ends a handler's body read or answer
// write.
[[noreturn]] void Broken(std::string_view what) { ozk::Raise(std::string(what)); }

// A duration of zero or less means no limit: the deadline becomes the clock's maximum, so waits on
// it never time out.
Clock::time_point Deadline(Clock::time_point from, std::chrono::milliseconds d) {
  return d.count() > 0 ? from + d : Clock::time_point::max();
}

// Fields that belong to one HTTP/1 connection and must not appear in HTTP/2.
bool HopByHop(std::string_view name) {
  for (std::string_view h : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"})
    if (EqualFold(name, h)) return true;
  return false;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Moves up to `cap` bytes from the front of a queue of pieces, the first
// read from `pos` on, to `dst`; returns how many.
std::size_t TakeFront(std::deque<std::string>& pieces, std::size_t& pos, char* dst, std::size_t cap) {
  // For example, with pieces "abc" and "de", pos 1 and cap 3, it copies "bc" and pops the first
  // piece, then copies "d" and leaves pos at 1, returning 3. Callers hold the mutex of the stream
  // that owns the queue.
  std::size_t n = 0;
  while (n < cap && !pieces.empty()) {
    const std::string& front = pieces.front();
    const std::size_t k = std::min(cap - n, front.size() - pos);
    std::memcpy(dst + n, front.data() + pos, k);
    n += k;
    pos += k;
    if (pos == front.size()) {
      pieces.pop_front();
      pos = 0;
    }
  }
  return n;
}

// One request and its answer. The connection's strand fills in the request
// and reads the answer; the handler's worker reads the body and writes the
// answer. The queues and flags in the lower part are shared under `mu`.
struct StreamState {
  StreamState(std::int32_t id, Clock::time_point start) : id(id), start(start) {}
  const std::int32_t id;
  const Clock::time_point start;

  // The strand's while the head comes in.
  std::string method, path, authority;
  Headers header;
  std::vector<std::string> cookies;
  // Running size of the head as OnHeader counts it, name plus value plus 32 for each field;
  // Dispatch answers 431 once it is past max_header_bytes.
  std::size_t header_bytes = 0;
  // Set when the request head is complete; after that OnHeader ignores any further header blocks
  // on the stream.
  bool dispatched = false;
  bool reading = false;  // a handler reads the body; otherwise it is dropped
  // The worker's once dispatched.
  std::unique_ptr<Request> req;
  // Set in Dispatch from an "Expect: 100-continue" field; BodyReader then sends a 100 before its
  // first wait.
  bool expect_continue = false;

  std::mutex mu;
  std::condition_variable cv;
  // Request body received and not read yet; read and not yet given back.
  std::deque<std::string> in;
  // in_bytes is the unread total of `in`, counted from in_pos in the front piece; unconsumed
  // counts bytes that were read but not yet reported through nghttp2_session_consume.
  std::size_t in_pos = 0, in_bytes = 0, unconsumed = 0;
  bool in_end = false;
  // Answer body written and not sent yet.
  std::deque<std::string> out;
  // out_bytes is what Push compares against kOutLimit, and it drops as ReadAnswer takes bytes.
  std::size_t out_pos = 0, out_bytes = 0;
  bool out_end = false;
  bool deferred = false;  // the library waits for a resume
  bool closed = false;    // reset, or the connection ended
};

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};

// Every pending read, write, timer, post and worker holds a shared pointer from shared_from_this,
// so the destructor runs only after the last of them is done.
class Conn final : public Connection, public std::enable_shared_from_this<Conn> {
 public:
  Conn(Stream s, const ConnInfo& info, Options o, std::function<void()> ended)
      : stream_(std::move(s)),
        strand_(stream_.get_executor()),
        remote_(info.remote_addr),
        opts_(std::move(o)),
        ended_(std::move(ended)),
        timer_(strand_),
        rbuf_(std::make_unique<char[]>(kReadBuffer)) {
    // Every callback and member counts on running one at a time on a single strand; the assertion
    // rejects any other executor when the Conn is built.
    ozk::Assert(strand_.target<asio::strand<asio::io_context::executor_type>>() != nullptr,
                "http2: the stream's executor is not a strand");
  }
  ~Conn() override {
    // The session goes first and the end callback runs after it, wrapped in CatchLog.
    session_.reset();
    if (ended_) ozk::CatchLog([&] { ended_(); });
  }

  const Stream::executor_type& Strand() const { return strand_; }
  void Start();
  void Shutdown(bool graceful) override;

  // Runs `f` on the strand while the connection is open, then sends what
  // it produced. For the handlers' side.
  template <class F>
  void Post(F&& f) {
    // The lambda keeps the Conn alive until it runs; after Close the session is null, so `f` is
    // dropped without running.
    asio::post(strand_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable {
      if (!self->session_) return;
      f(*self);
      self->FlushSoon();
    });
  }

  // On the strand.
  void Respond(StreamState& st, const Fields& fields, bool body);
  void Reset(std::int32_t id, std::uint32_t code) {
    // Each action on the strand checks streams_ first, because the stream may have closed after
    // the worker posted it.
    if (streams_.count(id)) nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, code);
  }
  void Resume(std::int32_t id) {
    if (streams_.count(id)) nghttp2_session_resume_data(session_.get(), id);
  }
  void Consume(std::int32_t id, std::size_t n) {
    // For a stream that is already closed, the bytes are returned to the connection window only.
    if (streams_.count(id)) nghttp2_session_consume(session_.get(), id, n);
    else nghttp2_session_consume_connection(session_.get(), n);
  }
  void Continue(std::int32_t id) {
    // A bare ":status 100" header block sent without END_STREAM, so the final answer can still
    // follow on the same stream.
    static const nghttp2_nv kStatus = {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
                                       const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("100")), 7, 3,
                                       NGHTTP2_NV_FLAG_NONE};
    if (streams_.count(id)) nghttp2_submit_headers(session_.get(), NGHTTP2_FLAG_NONE, id, nullptr, &kStatus, 1, nullptr);
  }

  const Options& Opts() const { return opts_; }

 private:
  void Read();
  void OnRead(error_code ec, std::size_t n);
  void Flush();
  // Flushes once the strand has run what is queued on it: answers that
  // workers finish together leave in one write.
  void FlushSoon() {
    // Only one flush is queued at a time; any call made before it runs is folded into it.
    if (std::exchange(flush_due_, true)) return;
    asio::post(strand_, [self = shared_from_this()] {
      self->flush_due_ = false;
      self->Flush();
    });
  }
  void Close();
  void ArmIdle();
  void Dispatch(const std::shared_ptr<StreamState>& st);
  void Answer(StreamState& st, int status);
  void Run(const std::shared_ptr<StreamState>& st);
  std::shared_ptr<StreamState> Find(std::int32_t id) const {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* self);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int OnDataChunk(nghttp2_session*, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                         std::size_t len, void* self);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* self);
  static ssize_t ReadAnswer(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* src, void*);

  Stream stream_;
  const Stream::executor_type strand_;
  const std::string remote_;
  const Options opts_;
  const std::function<void()> ended_;
  asio::steady_timer timer_;
  std::uint64_t idle_gen_ = 0;
  bool got_request_ = false;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  std::unique_ptr<char[]> rbuf_;
  std::string wbuf_;
  bool reading_ = false, writing_ = false, flush_due_ = false;
};

// The request body as the handler reads it.
class BodyReader final : public Reader {
 public:
  BodyReader(Conn& c, StreamState& st) : c_(c), st_(st) {}
  std::size_t Read(std::span<char> buf) override;

 private:
  Conn& c_;
  StreamState& st_;
  bool continued_ = false;
  std::int64_t got_ = 0;  // bytes read so far
};

// The answer to one request, written from the handler's thread.
class Writer final : public AnswerWriter {
 public:
  Writer(std::shared_ptr<Conn> c, std::shared_ptr<StreamState> st, bool head, Clock::time_point deadline)
      : AnswerWriter(head), c_(std::move(c)), st_(std::move(st)), deadline_(deadline) {}

  void Write(std::string_view data) override;
  void Copy(Reader& r) override;
  void Flush() override;

  // Completes the answer after the handler returned.
  void Finish();
  // Ends the stream with an error: the answer cannot be completed.
  void Abort() {
    c_->Post([id = st_->id](Conn& c) { c.Reset(id, NGHTTP2_INTERNAL_ERROR); });
  }

 private:
  void Commit(bool final);
  // Queues body bytes for sending, waiting while the stream's queue is
  // full; `end` marks the end of the body.
  void Push(std::string_view a, std::string_view b, bool end);

  std::shared_ptr<Conn> c_;
  std::shared_ptr<StreamState> st_;
  const Clock::time_point deadline_;
  bool body_open_ = false;  // DATA frames follow the head
};

void Conn::Start() {
  nghttp2_session_callbacks* cbs = nullptr;
  ozk::Assert(nghttp2_session_callbacks_new(&cbs) == 0, "http2: out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Conn::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Conn::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Conn::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Conn::OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Conn::OnFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Conn::OnStreamClose);
  nghttp2_option* opt = nullptr;
  ozk::Assert(nghttp2_option_new(&opt) == 0, "http2: out of memory");
  // Bodies are given back to flow control as the handlers read them.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session* s = nullptr;
  const int rv = nghttp2_session_server_new2(&s, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  // When the library cannot create a session, the socket is closed and session_ stays null, so
  // every later callback, Post and Shutdown returns at once.
  if (rv != 0) return stream_.close();
  session_.reset(s);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(opts_.max_header_bytes)},
  };
  // The settings are only queued in the session; the Flush at the end of Start sends them.
  nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Sets the connection's receive window to kConnectionWindow; each stream's window comes from the
  // INITIAL_WINDOW_SIZE setting above.
  nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  ArmIdle();
  Read();
  Flush();
}

void Conn::Shutdown(bool graceful) {
  asio::dispatch(strand_, [self = shared_from_this(), graceful] {
    if (!self->session_) return;
    if (!graceful) return self->Close();
    // A graceful stop sends GOAWAY naming the last stream processed, so streams already open can
    // finish; Flush closes the connection once the session wants neither to read nor to write.
    nghttp2_submit_goaway(self->session_.get(), NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(self->session_.get()), NGHTTP2_NO_ERROR, nullptr, 0);
    self->Flush();
  });
}

void Conn::Read() {
  // reading_ keeps OnRead from starting a second read while one is still outstanding.
  reading_ = true;
  stream_.ReadSome(asio::buffer(rbuf_.get(), kReadBuffer),
                   [self = shared_from_this()](error_code ec, std::size_t n) { self->OnRead(ec, n); });
}

void Conn::OnRead(error_code ec, std::size_t n) {
  reading_ = false;
  if (!session_) return;
  if (ec) return Close();
  const ssize_t rv = nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const std::uint8_t*>(rbuf_.get()), n);
  // Errors the library answers itself (a GOAWAY) come back as 0 wants;
  // these are the ones it cannot go on after: no HTTP/2 preface, a flood.
  if (rv < 0) nghttp2_session_terminate_session(session_.get(), NGHTTP2_PROTOCOL_ERROR);
  Flush();
  // Reading goes on only while the library still wants input; after GOAWAY or termination it
  // stops, and Flush closes once nothing is left to send.
  if (session_ && !reading_ && nghttp2_session_want_read(session_.get())) Read();
}

void Conn::Flush() {
  if (!session_ || writing_) return;
  // The buffer is reused only when no write is in flight, because async_write refers to it until
  // the write completes.
  wbuf_.clear();
  while (wbuf_.size() < kWriteBatch) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) return Close();
    if (n == 0) break;
    wbuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (wbuf_.empty()) {
    // Nothing to send and nothing more expected, so the connection is over.
    if (!nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get())) Close();
    return;
  }
  writing_ = true;
  asio::async_write(stream_, asio::buffer(wbuf_), [self = shared_from_this()](error_code ec, std::size_t) {
    self->writing_ = false;
    if (!self->session_) return;
    if (ec) return self->Close();
    // After a write completes, Flush gathers whatever the library produced in the meantime.
    self->Flush();
  });
}

void Conn::Close() {
  if (!session_) return;
  // Marking every stream closed and waking its waiters makes a worker blocked in BodyReader::Read
  // or Push raise at once instead of waiting for its deadline.
  for (auto& [id, st] : streams_) {
    std::lock_guard lock(st->mu);
    st->closed = true;
    st->cv.notify_all();
  }
  streams_.clear();
  // A null session is the closed mark that every callback path checks.
  session_.reset();
  // Bumping the generation makes any pending idle-timer handler do nothing.
  ++idle_gen_;
  timer_.cancel();
  stream_.close();
}

// While no stream is open, the connection may wait for the next request
// only so long; the first request has the head time-out.
void Conn::ArmIdle() {
  const auto d = got_request_ ? opts_.idle_timeout : opts_.header_timeout;
  // Each arm gets a new generation; a handler from an earlier arm, or one that fires while streams
  // are open, does nothing.
  const std::uint64_t gen = ++idle_gen_;
  // A time-out of zero or less turns the timer off, and the generation bumped above still voids
  // any earlier timer.
  if (d.count() <= 0) return;
  timer_.expires_after(d);
  timer_.async_wait([self = shared_from_this(), gen](error_code) {
    if (gen != self->idle_gen_ || !self->session_ || !self->streams_.empty()) return;
    // Terminating with NO_ERROR queues a GOAWAY; Flush sends it and then closes once the session
    // wants nothing more.
    nghttp2_session_terminate_session(self->session_.get(), NGHTTP2_NO_ERROR);
    self->Flush();
  });
}

void Conn::Respond(StreamState& st, const Fields& fields, bool body) {
  // The stream may have closed between the worker's Post and this call.
  if (!streams_.count(st.id)) return;
  std::vector<nghttp2_nv> nv;
  nv.reserve(fields.size());
  for (const auto& [k, v] : fields) {
    // The entries point into the strings of `fields`, which live in the posted lambda for the
    // length of this call.
    nv.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(k.data())),
                  const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(v.data())), k.size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd{};
  // ReadAnswer reaches the StreamState through this pointer; streams_ holds the shared state until
  // the library reports the stream closed.
  prd.source.ptr = &st;
  prd.read_callback = &Conn::ReadAnswer;
  // With no body, the head goes out with END_STREAM.
  nghttp2_submit_response(session_.get(), st.id, nv.data(), nv.size(), body ? &prd : nullptr);
}

// A short plain-text answer made here, without a handler.
void Conn::Answer(StreamState& st, int status) {
  const std::string text = ozk::Sprintf("%d %s", status, StatusText(status));
  {
    std::lock_guard lock(st.mu);
    st.out.push_back(text);
    // The whole body is queued and marked ended before the head is submitted, so ReadAnswer can
    // hand it over with EOF in a single call.
    st.out_bytes = text.size();
    st.out_end = true;
  }
  Respond(st,
          {{":status", std::to_string(status)},
           {"content-type", "text/plain; charset=utf-8"},
           {"content-length", std::to_string(text.size())},
           {"date", std::string(HttpDate())}},
          true);
}

void Conn::Dispatch(const std::shared_ptr<StreamState>& st) {
  // Marking the stream dispatched first makes OnHeader ignore later header blocks, even when the
  // request is refused below.
  st->dispatched = true;
  got_request_ = true;
  // The oversized head was counted but not stored in OnHeader; it gets a 431 here without any
  // handler, and `reading` stays false, so OnDataChunk throws away its body.
  if (st->header_bytes > opts_.max_header_bytes) return Answer(*st, 431);
  std::unique_ptr<Request> req;
  try {
    // CONNECT takes :authority as its target and every other method takes :path; a Request that
    // cannot be built gets a 400.
    req = std::make_unique<Request>(st->method, st->method == "CONNECT" ? st->authority : st->path);
  } catch (const std::exception&) {
    return Answer(*st, 400);
  }
  Headers& h = req->Header();
  // HTTP/2 carries the host in :authority; it becomes a Host field unless the peer also sent one.
  if (!st->authority.empty() && !st->header.Has("Host")) h.Add("Host", st->authority);
  for (const auto& [k, v] : st->header.Fields()) h.Add(k, v);
  if (!st->cookies.empty()) {
    std::string all;
    // Separate cookie fields are joined into one Cookie field; for example "a=1" and "b=2" give
    // "a=1; b=2".
    for (const auto& c : st->cookies) all += (all.empty() ? "" : "; ") + c;
    h.Add("Cookie", std::move(all));
  }
  // The fields now live in the request, so this copy is dropped.
  st->header.clear();
  std::int64_t length = -1;
  // END_STREAM on the head means an empty body. Otherwise a well-formed, non-negative
  // Content-Length gives the length, and anything else leaves -1 for unknown.
  if (st->in_end) {
    length = 0;
  } else if (const auto cl = h.Get("Content-Length"); !cl.empty()) {
    std::int64_t v = -1;
    const auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && p == cl.data() + cl.size() && v >= 0) length = v;
  }
  st->expect_continue = EqualFold(h.Get("Expect"), "100-continue");
  req->SetRemoteAddr(remote_);
  req->SetTLS(true);
  req->SetProtoMajor(2);
  req->SetProtoMinor(0);
  req->SetBody(std::make_unique<BodyReader>(*this, *st), length);
  st->req = std::move(req);
  // From here on, OnDataChunk queues body data for the BodyReader instead of throwing it away.
  st->reading = true;
  // The worker task holds the Conn and the stream by shared pointer, so neither goes away while
  // the handler runs.
  opts_.runtime->Workers().Submit([self = shared_from_this(), st] { self->Run(st); });
}

// The worker's part.
void Conn::Run(const std::shared_ptr<StreamState>& st) {
  {
    std::lock_guard lock(st->mu);
    // A stream reset before the worker started gets no handler.
    if (st->closed) {
      st->req.reset();
      return;
    }
  }
  Request& r = *st->req;
  // The write deadline counts from the handler's start and bounds every wait in Push.
  Writer w(shared_from_this(), st, r.Method() == "HEAD", Deadline(Clock::now(), opts_.write_timeout));
  const ozk::Err err = ozk::Catch([&] {
    // An asterisk-form target is answered here with an empty body: 200 for OPTIONS, 400 for
    // anything else.
    if (r.RequestURI() == "*") {
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(r.Method() == "OPTIONS" ? 200 : 400);
      return;
    }
    opts_.handler(w, r);
  });
  bool done = true;
  // When a failed handler's head has already gone out, the stream can only be reset; when nothing
  // was committed, the answer is cleared and a 500 is sent instead.
  if (err) {
    if (w.Committed()) {
      w.Abort();
      done = false;
    } else {
      w.Reset();
      Error(w, StatusText(500), 500);
    }
  }
  if (done) {
    // Finish can raise from Push on a reset or a time-out; the stream is then reset.
    try {
      w.Finish();
    } catch (const std::exception&) {
      w.Abort();
    }
  }
  st->req.reset();  // its files and readers go on this thread
}

std::size_t BodyReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  const Options& o = c_.Opts();
  const auto now = Clock::now();
  // The minimum-rate check uses the time since the stream began and the bytes read so far, and it
  // runs before any wait.
  if (BodyTooSlow(now - st_.start, got_, o.body_timeout, o.min_body_rate)) Broken("request body too slow");
  // The wait ends at whichever comes first: the whole-read deadline counted from the stream's
  // start, or the per-read body time-out counted from now.
  const auto deadline = std::min(Deadline(st_.start, o.read_timeout), Deadline(now, o.body_timeout));
  std::unique_lock lock(st_.mu);
  // The 100 goes out at most once, and only when no body data has arrived and the body has not
  // ended.
  if (st_.expect_continue && !continued_ && !st_.in_end && st_.in_bytes == 0) {
    continued_ = true;
    c_.Post([id = st_.id](Conn& c) { c.Continue(id); });
  }
  // Wakes on new data, on the end of the body or on close; when the deadline passes, the handler
  // gets an error.
  if (!st_.cv.wait_until(lock, deadline, [&] { return st_.in_bytes > 0 || st_.in_end || st_.closed; }))
    Broken("i/o timeout");
  // No data left: a closed stream raises, and otherwise the body has ended and 0 is returned.
  if (st_.in_bytes == 0) {
    if (st_.closed) Broken("http2: stream reset");
    return 0;
  }
  const std::size_t n = TakeFront(st_.in, st_.in_pos, buf.data(), buf.size());
  got_ += static_cast<std::int64_t>(n);
  st_.in_bytes -= n;
  st_.unconsumed += n;
  std::size_t give = 0;
  // Bytes go back to flow control in batches of kConsumeBatch, or all at once when the queue runs
  // dry. For example, a 10 KiB read and then a 6 KiB read, with more still queued, give back 16
  // KiB after the second read.
  if (st_.unconsumed >= kConsumeBatch || st_.in_bytes == 0) give = std::exchange(st_.unconsumed, 0);
  lock.unlock();
  // The consume is posted to the strand after the lock is released, because only the strand
  // touches the session.
  if (give > 0) c_.Post([id = st_.id, give](Conn& c) { c.Consume(id, give); });
  return n;
}

int Conn::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* self) {
  auto& c = *static_cast<Conn*>(self);
  // Only the head of a request opens a StreamState; trailers and other header blocks do not.
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  c.streams_.emplace(f->hd.stream_id, std::make_shared<StreamState>(f->hd.stream_id, Clock::now()));
  ++c.idle_gen_;  // a stream is open: no idle time-out
  c.timer_.cancel();
  return 0;
}

int Conn::OnHeader(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
                   const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self) {
  auto& c = *static_cast<Conn*>(self);
  const auto st = c.Find(f->hd.stream_id);
  if (!st || st->dispatched) return 0;  // trailers are not kept
  // The 32 added per field follows HTTP/2's header list size accounting; once the total is past
  // the limit, further fields are counted but not stored.
  st->header_bytes += namelen + valuelen + 32;
  if (st->header_bytes > c.opts_.max_header_bytes) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") st->method = std::move(v);
  else if (n == ":path") st->path = std::move(v);
  else if (n == ":authority") st->authority = std::move(v);
  else if (n == "cookie") st->cookies.push_back(std::move(v));
  else if (!n.starts_with(':')) st->header.Add(n, std::move(v));
  return 0;
}

int Conn::OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* self) {
  auto& c = *static_cast<Conn*>(self);
  if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
  const auto st = c.Find(f->hd.stream_id);
  if (!st) return 0;
  // END_STREAM can come on the head or on the last DATA frame; either way, waiting readers wake
  // and see the end.
  if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    std::lock_guard lock(st->mu);
    st->in_end = true;
    st->cv.notify_all();
  }
  // Only a request head dispatches, and the end flag is set first so that Dispatch can tell the
  // body is empty.
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) c.Dispatch(st);
  return 0;
}

int Conn::OnDataChunk(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                      void* self) {
  auto& c = *static_cast<Conn*>(self);
  const auto st = c.Find(id);
  // Data for an unknown stream, or for one whose body nobody reads, is given back to flow control
  // at once so the window does not shrink.
  if (!st || !st->reading) {
    nghttp2_session_consume(s, id, len);  // nobody reads it
    return 0;
  }
  std::lock_guard lock(st->mu);
  // Each chunk is copied into the queue, because the library's buffer is only valid during the
  // callback.
  st->in.emplace_back(reinterpret_cast<const char*>(data), len);
  st->in_bytes += len;
  st->cv.notify_all();
  return 0;
}

// An answer complete before its request: the peer may stop sending the
// rest (RFC 9113, 8.1), which nobody would read.
int Conn::OnFrameSend(nghttp2_session* s, const nghttp2_frame* f, void* self) {
  auto& c = *static_cast<Conn*>(self);
  // Only a frame that ended this side of the stream matters here.
  if ((f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM))
    return 0;
  const auto st = c.Find(f->hd.stream_id);
  if (!st) return 0;
  bool rest = false;
  {
    std::lock_guard lock(st->mu);
    rest = !st->in_end;
  }
  // A reset with NO_ERROR tells the peer to stop sending a body that nobody will read.
  if (rest) nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  return 0;
}

int Conn::OnStreamClose(nghttp2_session* s, std::int32_t id, std::uint32_t, void* self) {
  auto& c = *static_cast<Conn*>(self);
  const auto it = c.streams_.find(id);
  // A stream that is not in the map has no state to clean up.
  if (it == c.streams_.end()) return 0;
  const auto st = it->second;
  c.streams_.erase(it);
  std::size_t unread = 0;
  {
    std::lock_guard lock(st->mu);
    st->closed = true;
    // Bytes still queued and bytes read but not yet reported were never consumed; they go back to
    // the connection window below, and the queues are emptied.
    unread = st->in_bytes + st->unconsumed;
    st->in.clear();
    st->in_pos = st->in_bytes = st->unconsumed = 0;
    st->out.clear();
    st->out_bytes = 0;
    st->cv.notify_all();
  }
  // What no handler will read still counts against the connection's window.
  if (unread > 0) nghttp2_session_consume_connection(s, unread);
  // Once the last stream is gone, the idle time-out starts again.
  if (c.streams_.empty()) c.ArmIdle();
  return 0;
}

ssize_t Conn::ReadAnswer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                         nghttp2_data_source* src, void*) {
  // Runs on the strand inside mem_send, while a worker may be pushing under the same mutex.
  auto& st = *static_cast<StreamState*>(src->ptr);
  std::lock_guard lock(st.mu);
  const std::size_t n = TakeFront(st.out, st.out_pos, reinterpret_cast<char*>(buf), length);
  st.out_bytes -= n;
  // Taking bytes can bring out_bytes below kOutLimit, so a Writer blocked in Push is woken.
  if (n > 0) st.cv.notify_all();
  // EOF is set once the queue is empty and the writer has ended the body, which can happen in the
  // same call that hands over the last bytes.
  if (st.out.empty() && st.out_end) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    // Nothing is ready, so the library pauses the stream until Push sees `deferred` and posts a
    // resume.
    st.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

void Writer::Commit(bool final) {
  const bool body_ok = BeginCommit();
  Headers& h = header_;
  // An answer committed only at the end, with no declared length, gets its exact written length; a
  // HEAD answer gets one only when written_ is above zero.
  if (body_ok && declared_ < 0 && final && (!head_ || written_ > 0)) h.Set("Content-Length", std::to_string(written_));
  SniffContentType(body_ok);

  Fields fields;
  fields.reserve(h.Fields().size() + 2);
  fields.emplace_back(":status", std::to_string(status_));
  if (!h.Has("Date")) fields.emplace_back("date", std::string(HttpDate()));
  for (const auto& [k, v] : h.Fields()) {
    if (HopByHop(k)) continue;
    std::string name = k;
    // Names are lower-cased for HTTP/2, and hop-by-hop fields were already skipped above.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    std::string value = v;
    // CR and LF in values become spaces.
    std::replace_if(value.begin(), value.end(), [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
    fields.emplace_back(std::move(name), std::move(value));
  }
  // DATA frames follow unless the answer has no body, or this is the final commit with nothing
  // pending; in that case the head carries END_STREAM.
  body_open_ = !NoBody() && !(final && pend_.empty());
  // The fields are moved into the lambda, so they live until Respond submits them on the strand.
  c_->Post([st = st_, fields = std::move(fields), body = body_open_](Conn& c) { c.Respond(*st, fields, body); });
}

void Writer::Push(std::string_view a, std::string_view b, bool end) {
  StreamState& st = *st_;
  std::unique_lock lock(st.mu);
  if (!a.empty() || !b.empty()) {
    // Waits until the write deadline for the queue to drop below kOutLimit or for the stream to
    // close; at the deadline the stream is reset and the call raises. A queue under the limit
    // takes the whole write, so it can end up above kOutLimit by one write.
    if (!st.cv.wait_until(lock, deadline_, [&] { return st.out_bytes < kOutLimit || st.closed; })) {
      lock.unlock();
      Abort();
      Broken("i/o timeout");
    }
  }
  // Also reached when both parts are empty, so an end mark alone on a closed stream raises as
  // well.
  if (st.closed) Broken("http2: stream reset");
  for (const std::string_view part : {a, b}) {
    if (part.empty()) continue;
    // Small writes join the last piece while it stays within kPiece: 10 KiB and then 4 KiB give
    // one 14 KiB piece, and a further 4 KiB starts a new one.
    if (!st.out.empty() && st.out.back().size() + part.size() <= kPiece) st.out.back().append(part);
    else st.out.emplace_back(part);
    st.out_bytes += part.size();
  }
  if (end) st.out_end = true;
  // A resume is posted only when ReadAnswer deferred, and clearing the flag makes one resume
  // answer each deferral.
  const bool resume = std::exchange(st.deferred, false);
  lock.unlock();
  if (resume) c_->Post([id = st.id](Conn& c) { c.Resume(id); });
}

void Writer::Write(std::string_view data) {
  // A write made without setting a status implies 200.
  if (status_ == 0) status_ = 200;
  if (data.empty()) return;
  Count(data.size());
  // Once the head has gone out without a body, the bytes are dropped after Count.
  if (committed_ && !body_open_) return;
  // Until the head goes out, up to kBodyBuffer bytes are held back, so that Finish can still
  // commit a short answer with a Content-Length.
  if (!committed_ && pend_.size() + data.size() <= kBodyBuffer) {
    pend_.append(data);
    return;
  }
  // Going past the buffer commits the head without a length, and the held bytes are pushed ahead
  // of this write.
  if (!committed_) Commit(false);
  if (body_open_) Push(pend_, data, false);
  pend_.clear();
}

void Writer::Flush() {
  if (!committed_) Commit(false);
  if (body_open_ && !pend_.empty()) Push(pend_, {}, false);
  pend_.clear();
}

void Writer::Copy(Reader& r) {
  if (status_ == 0) status_ = 200;
  // A reader whose remaining size is known declares that length and copies exactly that many
  // bytes; any other reader goes through the generic copy.
  const std::int64_t left = FileBytesLeft(r);
  if (left < 0) return ResponseWriter::Copy(r);
  DeclareLength(left);
  CopyAtMost(r, left);  // in blocks: TLS leaves no room for sendfile
}

void Writer::Finish() {
  if (!committed_) {
    if (status_ == 0) status_ = 200;
    // Nothing committed yet: the head goes out with a Content-Length, and any held bytes follow
    // with the end mark.
    Commit(true);
    if (body_open_) Push(pend_, {}, true);
    return;
  }
  if (!body_open_) return;
  // If fewer bytes were written than the declared length, the answer cannot be completed, so the
  // stream is reset.
  if (declared_ >= 0 && written_ < declared_) return Abort();
  Push(pend_, {}, true);
  pend_.clear();
}

}  // namespace

std::shared_ptr<Connection> Serve(Stream s, const ConnInfo& info, Options opts, std::function<void()> ended) {
  auto c = std::make_shared<Conn>(std::move(s), info, std::move(opts), std::move(ended));
  // Start runs on the connection's strand, and the caller gets the Conn back at once, so it can
  // call Shutdown.
  asio::dispatch(c->Strand(), [c] { c->Start(); });
  return c;
}

}  // namespace net::http2
