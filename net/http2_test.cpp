// HTTP/2 through the server over TLS on loopback, with certificates of the
// test CA: curl and nghttp as clients, libcurl in-process where the test
// must watch the exchange, and raw frames for protocol errors.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "net/file_reader.h"
#include "net/server.h"
#include "net/test_support.h"
#include "tests/support/process.h"

namespace net {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testkit::RssKiB;
using testkit::Sha256;
using testkit::Threads;

// `n` pseudo-random bytes, the same for the same seed.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 gen(seed);
  for (auto& ch : s) ch = static_cast<char>(gen());
  return s;
}

std::string HashOf(std::string_view s) {
  Sha256 h;
  h.Update(s);
  return h.Hex();
}

// ALPN selection callback for the server. SSL_select_next_proto takes the first entry of the
// server's list (kOffered) that the client also offers, so h2 wins over http/1.1 whenever both
// sides have it. With no overlap it answers NOACK and the handshake goes on with no protocol
// chosen.
int SelectH2First(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                  void*) {
  // ALPN wire format: each name follows a one-byte length. `sizeof kOffered - 1` leaves out the
  // literal's terminating NUL.
  static const unsigned char kOffered[] = "\x02h2\x08http/1.1";
  // `sel` ends up pointing into one of the two lists, so nothing is copied. Both lists outlive the
  // callback.
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kOffered, sizeof kOffered - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

// A directory with a test CA and a server certificate for localhost and
// 127.0.0.1, removed afterwards.
class Certs {
 public:
  Certs() {
    // The process id plus a random number keep parallel test processes, and successive Certs in
    // one process, from sharing a directory.
    dir_ = fs::temp_directory_path() / ozk::Sprintf("net-http2-test-%d-%d", ::getpid(), std::random_device()());
    fs::create_directories(dir_);
    // The CA script writes ca.crt, server.crt and server.key into the directory. A nonzero exit
    // aborts the test with the script's error output.
    const auto made = testutil::Run({testutil::Which("python3"), TESTCA_PY, "make", dir_.string()});
    if (made.status != 0) throw std::runtime_error("testca: " + made.err);
  }
  // Also removes every file a test wrote under Dir(), such as the upload and download copies.
  ~Certs() { fs::remove_all(dir_); }
  std::string Ca() const { return (dir_ / "ca.crt").string(); }
  std::string Dir() const { return dir_.string(); }

  // Builds a new context on each call. TLS 1.2 is the floor HTTP/2 accepts. Without the ALPN
  // callback no client could negotiate "h2".
  std::shared_ptr<asio::ssl::context> ServerContext() const {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file((dir_ / "server.crt").string());
    ctx->use_private_key_file((dir_ / "server.key").string(), asio::ssl::context::pem);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_alpn_select_cb(ctx->native_handle(), SelectH2First, nullptr);
    return ctx;
  }

 private:
  fs::path dir_;
};

// A TLS server on 127.0.0.1 serving `router`.
class H2Server {
 public:
  H2Server(const Certs& certs, Router& router, ServerOptions o = {}) {
    // Port 0 lets the system pick a free port; Addr(), Url() and Port() report the real one after
    // Listen().
    o.addr = "127.0.0.1:0";
    // std::ref: the server calls the caller's router, which must outlive this object.
    o.handler = std::ref(router);
    o.tls = certs.ServerContext();
    server_ = std::make_unique<Server>(std::move(o));
    // Listen() runs before the thread starts, so Addr() is valid as soon as the constructor
    // returns.
    if (ozk::Err err = server_->Listen()) throw std::runtime_error(err.what());
    // Serve() blocks until Shutdown(). Its error is kept for Result(), which is read after Stop()
    // joined the thread.
    thread_ = std::thread([this] { result_ = server_->Serve(); });
  }
  ~H2Server() { Stop(); }
  void Stop(std::chrono::milliseconds grace = 2s) {
    // The join guard makes a second Stop(), such as the destructor's after an explicit Stop(), do
    // nothing.
    if (!thread_.joinable()) return;
    server_->Shutdown(grace);
    thread_.join();
  }
  std::string Url(std::string_view path) const { return "https://" + server_->Addr() + std::string(path); }
  int Port() const { return std::stoi(server_->Addr().substr(server_->Addr().rfind(':') + 1)); }
  const ozk::Err& Result() const { return result_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  ozk::Err result_;
};

// The curl program with the test CA; its output.
testutil::Outcome Curl(const Certs& certs, std::vector<std::string> args) {
  // -sS hides the progress meter but keeps error messages. --max-time bounds a hung exchange. The
  // caller's arguments come last.
  std::vector<std::string> argv = {testutil::Which("curl"), "-sS", "--http2", "--cacert", certs.Ca(), "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::Run(argv);
}

// libcurl in this process, on one connection while the handle lives.
class CurlClient {
 public:
  // One easy handle is reused for every Do(), so libcurl can keep the connection open between
  // calls. The write callback gets `this` to reach body_ and on_body_.
  explicit CurlClient(const Certs& certs) : h_(curl_easy_init()) {
    curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(h_, CURLOPT_CAINFO, certs.Ca().c_str());
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &CurlClient::OnBody);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
  }
  ~CurlClient() { curl_easy_cleanup(h_); }

  struct Result {
    CURLcode code = CURLE_OK;
    long status = 0;
    long version = 0;
    long local_port = 0;
    std::string body;
  };
  // GET, or POST of `body` when given. `on_body` sees each piece of the answer.
  Result Do(const std::string& url, const std::string* body = nullptr,
            std::function<void(std::string_view)> on_body = nullptr) {
    // Both are reset on each call, so neither a previous body nor a previous callback leaks into
    // this request.
    body_.clear();
    on_body_ = std::move(on_body);
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    if (body) {
      // libcurl does not copy POSTFIELDS, so `body` must stay alive until curl_easy_perform
      // returns. The explicit size lets the body hold NUL bytes.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
      // Switches the reused handle back from POST if an earlier Do() posted.
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    }
    Result r;
    // The info is read even when the transfer failed; status then may be 0.
    r.code = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(h_, CURLINFO_HTTP_VERSION, &r.version);
    curl_easy_getinfo(h_, CURLINFO_LOCAL_PORT, &r.local_port);
    r.body = std::move(body_);
    return r;
  }

 private:
  // Returning anything other than size*n would make libcurl abort the transfer, so every piece is
  // accepted. It is appended before the caller's hook sees it.
  static std::size_t OnBody(char* p, std::size_t size, std::size_t n, void* self) {
    auto& c = *static_cast<CurlClient*>(self);
    c.body_.append(p, size * n);
    if (c.on_body_) c.on_body_({p, size * n});
    return size * n;
  }

  CURL* h_;
  std::string body_;
  std::function<void(std::string_view)> on_body_;
};

TEST(Http2Test, CurlGetsAnswersOverH2) {
  Certs certs;
  Router router;
  // Echoes the request's fields into the body so each case can compare curl's output text exactly.
  router.Handle("/info", [](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Seen", "yes");
    w.Write(ozk::Sprintf("%s %s %s q=%s cookie=%s tls=%v len=%d", r.Proto(), r.Method(), r.Host(), r.FormValue("q"),
                         r.Cookie("a") ? r.Cookie("a")->value : "-", r.TLS(), r.ContentLength()));
  });
  router.Handle("/tty/", [](ResponseWriter& w, Request& r) { w.Write("tty " + r.Path()); });
  H2Server srv(certs, router);
  const std::string host = "127.0.0.1:" + std::to_string(srv.Port());
  // The body a GET of /info with no query or cookie would get. The HEAD case expects its length as
  // content-length.
  const std::string head_body = "HTTP/2.0 HEAD " + host + " q= cookie=- tls=true len=0";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-w", " %{http_version} %{response_code}", srv.Url("/info?q=1"), "-H", "Cookie: a=1", "-H", "Cookie: b=2"},
       "HTTP/2.0 GET " + host + " q=1 cookie=1 tls=true len=0 2 200"},
      {{"-w", " %{http_version}", "-d", "x=y", srv.Url("/info")},
       "HTTP/2.0 POST " + host + " q= cookie=- tls=true len=3 2"},
      {{"-o", "/dev/null", "-w", "%{response_code} %{redirect_url}", srv.Url("/tty")}, "301 " + srv.Url("/tty/")},
      {{"-w", " %{response_code}", srv.Url("/nothing")}, "404 page not found\n 404"},
      // HEAD: the length of the body that a GET would get, and no body.
      {{"-I", srv.Url("/info")}, "content-length: " + std::to_string(head_body.size())},
  };
  for (const auto& c : cases) {
    const auto out = Curl(certs, c.args);
    EXPECT_EQ(out.status, 0) << out.err;
    // `-I` prints only response headers, so that case checks substrings. The others compare the
    // body followed by the `-w` text exactly.
    if (c.args.front() == "-I") {
      EXPECT_NE(out.out.find("HTTP/2 200"), std::string::npos) << out.out;
      EXPECT_NE(out.out.find(c.want), std::string::npos) << out.out;
      EXPECT_NE(out.out.find("x-seen: yes"), std::string::npos) << out.out;
    } else {
      EXPECT_EQ(out.out, c.want);
    }
  }
}

TEST(Http2Test, LargeBodiesStreamBothWaysWithFlowControl) {
  // 48 MiB, three times the 16 MiB growth allowed at the RSS check, so a server that buffered the
  // whole upload would fail it.
  constexpr std::size_t kSize = 48 << 20;
  Certs certs;
  const std::string upload = certs.Dir() + "/upload.bin";
  const std::string download = certs.Dir() + "/download.bin";
  {
    // The block drops the generated copy before the server runs, so only the files remain.
    const std::string data = RandomBytes(kSize, 5);
    std::ofstream(upload, std::ios::binary) << data;
    std::ofstream(download, std::ios::binary) << data;
  }
  const std::string want = [&] {
    std::ifstream f(upload, std::ios::binary);
    return HashOf(std::string(std::istreambuf_iterator<char>(f), {}));
  }();
  // -1 stays if the handler never ran, which the check after the upload catches.
  std::atomic<long> grew{-1};
  Router router;
  router.Handle("/sum", [&](ResponseWriter& w, Request& r) {
    // The client would send everything at once; flow control holds it back
    // while the handler does not read.
    const long before = RssKiB();
    // The handler sleeps here without reading, while the client keeps sending; this is when
    // buffered input would grow.
    std::this_thread::sleep_for(500ms);
    grew = RssKiB() - before;
    Sha256 h;
    std::array<char, 65536> buf;
    std::size_t total = 0;
    // Read returns 0 at the end of the body; `total` counts every byte hashed.
    for (std::size_t n; (n = r.Body().Read(buf)) > 0; total += n) h.Update({buf.data(), n});
    w.Write(ozk::Sprintf("%d %s", total, h.Hex()));
  });
  router.Handle("/file", [&](ResponseWriter& w, Request&) {
    const int fd = ::open(download.c_str(), O_RDONLY | O_CLOEXEC);
    FileReader f(fd, download);
    w.Copy(f);
  });
  H2Server srv(certs, router);

  const auto up = Curl(certs, {"--data-binary", "@" + upload, "-H", "Content-Type: application/octet-stream", srv.Url("/sum")});
  EXPECT_EQ(up.status, 0) << up.err;
  // The answer must report all kSize bytes and the same hash as the file curl sent.
  EXPECT_EQ(up.out, ozk::Sprintf("%d %s", kSize, want));
  EXPECT_GE(grew.load(), 0);
  EXPECT_LT(grew.load(), 16 * 1024) << "KiB buffered while the handler did not read";

  const std::string got = certs.Dir() + "/got.bin";
  // -w prints the negotiated version ("2") and the downloaded byte count.
  const auto down = Curl(certs, {"-o", got, "-w", "%{http_version} %{size_download}", srv.Url("/file")});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.out, ozk::Sprintf("2 %d", kSize));
  std::ifstream f(got, std::ios::binary);
  EXPECT_EQ(HashOf(std::string(std::istreambuf_iterator<char>(f), {})), want);
}

TEST(Http2Test, ManyStreamsOfOneConnectionRunAtOnce) {
  const std::string nghttp = testutil::Which("nghttp");
  if (nghttp.empty()) GTEST_SKIP() << "nghttp is not installed";
  // 60 requests on one connection, with the handler blocking until 20 of them run at one time.
  constexpr int kStreams = 60;
  constexpr int kTogether = 20;
  Certs certs;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  std::set<std::string> peers;
  Router router;
  router.Handle("/wait", [&](ResponseWriter& w, Request& r) {
    std::unique_lock lock(mu);
    peers.insert(r.RemoteAddr());
    // `most` is the high-water mark of concurrent handlers. The notify wakes the waiters to
    // re-test it.
    most = std::max(most, ++running);
    cv.notify_all();
    // Answers only once kTogether handlers have been running at one time.
    const bool together = cv.wait_for(lock, 20s, [&] { return most >= kTogether; });
    --running;
    lock.unlock();
    w.Write(together ? "together;" : "alone;");
  });
  H2Server srv(certs, router);
  const auto res = testutil::Run({nghttp, "-m", std::to_string(kStreams), srv.Url("/wait")});
  EXPECT_EQ(res.status, 0) << res.err;
  std::size_t together = 0;
  // Counts non-overlapping matches; 9 is the length of "together;".
  for (std::size_t p = 0; (p = res.out.find("together;", p)) != std::string::npos; p += 9) ++together;
  EXPECT_EQ(together, static_cast<std::size_t>(kStreams)) << res.out.substr(0, 300);
  std::lock_guard lock(mu);
  // One remote address for every request shows the streams shared one connection.
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_GE(most, kTogether);
}

TEST(Http2Test, StreamedAnswerArrivesWhileTheHandlerRuns) {
  Certs certs;
  std::mutex mu;
  std::condition_variable cv;
  bool seen = false;
  Router router;
  router.Handle("/stream", [&](ResponseWriter& w, Request&) {
    // Flush pushes "first;" out while the handler is still running. The handler then waits until
    // the client has received it; an answer held back to the handler's end would time out the wait
    // and produce "late".
    w.Write("first;");
    w.Flush();
    std::unique_lock lock(mu);
    const bool arrived = cv.wait_for(lock, 10s, [&] { return seen; });
    lock.unlock();
    w.Write(arrived ? "second" : "late");
  });
  H2Server srv(certs, router);
  CurlClient client(certs);
  // Runs inside curl_easy_perform on this thread, as each piece of the answer arrives.
  const auto r = client.Do(srv.Url("/stream"), nullptr, [&](std::string_view piece) {
    if (piece.find("first;") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    seen = true;
    cv.notify_all();
  });
  EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(r.body, "first;second");
}

TEST(Http2Test, UnreadBodiesDoNotStallTheConnection) {
  const std::string nghttp = testutil::Which("nghttp");
  if (nghttp.empty()) GTEST_SKIP() << "nghttp is not installed";
  constexpr int kEach = 8;
  Certs certs;
  Router router;
  router.Handle("/ignore", [](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(100ms);  // while the body fills the windows
    w.Write("ignored;");
  });
  router.Handle("/sum", [](ResponseWriter& w, Request& r) {
    Sha256 h;
    std::array<char, 65536> buf;
    for (std::size_t n; (n = r.Body().Read(buf)) > 0;) h.Update({buf.data(), n});
    w.Write(h.Hex() + ";");
  });
  H2Server srv(certs, router);
  const std::string body = RandomBytes(1 << 20, 9);
  const std::string file = certs.Dir() + "/body.bin";
  std::ofstream(file, std::ios::binary) << body;
  // Every ignored body leaves what arrived before its answer unread; all of
  // it counts against the connection's window, which holds one body.
  // Lost track of, it would stall the connection.
  const auto res = testutil::Run({nghttp, "-d", file, "-m", std::to_string(kEach), srv.Url("/ignore"), srv.Url("/sum")});
  EXPECT_EQ(res.status, 0) << res.err;
  // Counts non-overlapping matches of `what` in nghttp's output.
  const auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = 0; (p = res.out.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
  };
  EXPECT_EQ(count("ignored;"), static_cast<std::size_t>(kEach));
  // Each /sum must have read its whole body, so every hash equals the body's.
  EXPECT_EQ(count(HashOf(body) + ";"), static_cast<std::size_t>(kEach));
}

// ---- raw frames ----

// A TLS connection that negotiated "h2", reading frames.
class RawH2 {
 public:
  // No certificate check is configured on the client context, so the test CA is not needed here.
  explicit RawH2(int port) : ctx_(asio::ssl::context::tls_client), s_(io_, ctx_) {
    static const unsigned char kAlpn[] = "\x02h2";
    // Offers only "h2"; 3 is the byte length of that one-entry list.
    SSL_set_alpn_protos(s_.native_handle(), kAlpn, 3);
    s_.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    s_.handshake(asio::ssl::stream_base::client);
  }
  void Send(std::string_view bytes) { asio::write(s_, asio::buffer(bytes.data(), bytes.size())); }

  struct Frame {
    int type = -1;
    int flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
  };
  // The next frame; type -1 when the connection ended, -2 after 10 s
  // without one.
  Frame Next() {
    Frame f;
    // Every frame starts with a 9-byte header. A short read means the connection ended (type stays
    // -1) or the 10 s wait ran out.
    std::string head = Bytes(9);
    if (head.size() < 9) {
      // timed_out_ stays set after a timeout, and the socket is closed by then, so every later
      // short read also reports -2.
      if (timed_out_) f.type = -2;
      return f;
    }
    const auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])); };
    // 24-bit big-endian payload length; bytes 00 00 06 give 6.
    const std::size_t len = u(0) << 16 | u(1) << 8 | u(2);
    f.type = static_cast<int>(u(3));
    f.flags = static_cast<int>(u(4));
    // The top bit of the stream identifier is reserved and masked off.
    f.stream = (u(5) << 24 | u(6) << 16 | u(7) << 8 | u(8)) & 0x7fffffff;
    f.payload = Bytes(len);
    // A payload cut short by the end of the connection turns the frame into the end marker.
    if (f.payload.size() < len) f.type = -1;
    return f;
  }

 private:
  // Up to `n` bytes, fewer when the connection ends or 10 s pass.
  std::string Bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    bool done = false;
    // async_read completes only when the buffer is full or the stream fails; `k` is what arrived
    // before that.
    asio::async_read(s_, asio::buffer(out), [&](error_code, std::size_t k) {
      got = k;
      done = true;
    });
    // restart() is needed because the earlier run_for or run left the context stopped.
    io_.restart();
    io_.run_for(10s);
    // On timeout the socket is closed to cancel the read. run() then drives the handler to
    // completion before `out`, `got` and `done` go out of scope, since the handler refers to them.
    if (!done) {
      timed_out_ = true;
      s_.next_layer().close();
      io_.restart();
      io_.run();
    }
    out.resize(got);
    return out;
  }

  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ssl::stream<asio::ip::tcp::socket> s_;
  bool timed_out_ = false;
};

// Builds one frame: the 24-bit big-endian length, type, flags, 4-byte stream id, then the payload.
// Each `static_cast<char>` keeps only the low byte.
std::string Frame(int type, int flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  const std::size_t n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift);
  f += payload;
  return f;
}

// The client preface, which must come before the client's first frame.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

TEST(Http2Test, ProtocolErrorsAndIdleConnectionsEndWithGoaway) {
  Certs certs;
  Router router;
  router.Handle("/", [](ResponseWriter& w, Request&) { w.Write("still here"); });
  ServerOptions o;
  o.idle_timeout = 300ms;
  o.header_timeout = 300ms;
  H2Server srv(certs, router, o);
  // An empty SETTINGS frame (type 4) on stream 0, which completes a valid client preface.
  const std::string settings = Frame(4, 0, 0, "");
  // Error codes of the HTTP/2 standard, as carried in GOAWAY.
  constexpr int kNoError = 0, kProtocolError = 1, kFrameSizeError = 6, kCompressionError = 9;
  struct Case {
    const char* name;
    std::string bytes;
    int goaway;  // the error code of the GOAWAY expected before the end
  } cases[] = {
      {"DATA on stream 0", std::string(kPreface) + settings + Frame(0, 0, 0, "x"), kProtocolError},
      {"undecodable header block", std::string(kPreface) + settings + Frame(1, 0x5, 1, "\xff\xff\xff\xff\xff"),
       kCompressionError},
      {"SETTINGS of a wrong size", std::string(kPreface) + Frame(4, 0, 0, "abc"), kFrameSizeError},
      {"HTTP/1.1 instead of the preface", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", kProtocolError},
      {"idle after the preface", std::string(kPreface) + settings, kNoError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawH2 conn(srv.Port());
    conn.Send(c.bytes);
    int goaway = -1;
    bool ended = false;
    // Reads at most 20 frames. A negative type ends the loop; `ended` is true only for -1, a
    // closed connection, not for a timeout. The last GOAWAY's code is kept.
    for (int i = 0; i < 20; ++i) {
      const auto f = conn.Next();
      ended = f.type == -1;
      if (f.type < 0) break;
      if (f.type == 7 && f.payload.size() >= 8) {
        const auto* p = reinterpret_cast<const unsigned char*>(f.payload.data());
        // A GOAWAY payload holds the last stream id in its first 4 bytes and the error code in the
        // next 4.
        goaway = p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7];
      }
    }
    EXPECT_EQ(goaway, c.goaway);
    EXPECT_TRUE(ended) << "the connection should have ended";
  }
  // After all those connections were cut, the server must still answer a normal request.
  const auto out = Curl(certs, {srv.Url("/")});
  EXPECT_EQ(out.out, "still here");
}

// A stream whose body stalls gets its answer (the handler's read fails)
// instead of holding the handler.
TEST(Http2Test, AStalledBodyEndsItsRequest) {
  Certs certs;
  Router router;
  router.Handle("/", [](ResponseWriter& w, Request& r) {
    std::array<char, 4096> buf;
    // Reads until Read returns 0 or less. With body_timeout set, the stalled body makes the read
    // fail instead of blocking.
    while (r.Body().Read(buf) > 0) {
    }
    w.Write("read");
  });
  ServerOptions o;
  o.body_timeout = 300ms;
  H2Server srv(certs, router, o);
  RawH2 conn(srv.Port());
  // POST / over https to x: indexed :method POST, :scheme https, :path /,
  // and :authority by its indexed name.
  const std::string head = "\x83\x87\x84\x41\x01x";
  // HEADERS with END_HEADERS (0x4) but without END_STREAM, then 3 DATA bytes without END_STREAM:
  // the body stays open and nothing more is sent.
  conn.Send(std::string(kPreface) + Frame(4, 0, 0, "") + Frame(1, 0x4, 1, head) + Frame(0, 0, 1, "abc"));
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i) {
    const auto f = conn.Next();
    if (f.type < 0) break;
    answered = f.stream == 1 && (f.type == 1 || f.type == 3);  // HEADERS or RST_STREAM
  }
  EXPECT_TRUE(answered) << "no answer while the body stalls";
}

TEST(Http2Test, IdleConnectionsHoldNoThreads) {
  constexpr int kConns = 100;
  Certs certs;
  Router router;
  router.Handle("/", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  H2Server srv(certs, router);
  EXPECT_EQ(Curl(certs, {srv.Url("/")}).out, "ok");  // starts the runtime and some workers
  // The baseline is taken after the first request, so threads started for it do not count against
  // the idle connections.
  const int before = Threads();
  std::vector<std::unique_ptr<RawH2>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<RawH2>(srv.Port()));
    conns.back()->Send(std::string(kPreface) + Frame(4, 0, 0, ""));
  }
  for (auto& c : conns) EXPECT_EQ(c->Next().type, 4);  // the server's SETTINGS
  // Four threads of slack. A thread for each of the 100 idle connections would exceed it by far.
  EXPECT_LE(Threads(), before + 4);
  EXPECT_EQ(Curl(certs, {srv.Url("/")}).out, "ok");
}

TEST(Http2Test, GracefulShutdownLetsOpenStreamsFinish) {
  Certs certs;
  std::atomic<bool> started{false};
  Router router;
  router.Handle("/slow", [&](ResponseWriter& w, Request&) {
    started = true;
    std::this_thread::sleep_for(300ms);
    w.Write("finished");
  });
  H2Server srv(certs, router);
  CurlClient::Result r;
  // The request runs on its own thread with its own handle, so Stop() can be called while the
  // stream is open.
  std::thread client([&] { r = CurlClient(certs).Do(srv.Url("/slow")); });
  while (!started) std::this_thread::sleep_for(5ms);
  // The 5 s grace is far above the handler's 300 ms sleep, so a graceful shutdown lets the stream
  // finish.
  srv.Stop(5s);
  client.join();
  EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.body, "finished");
  // Serve() reports this error once it ends through Shutdown().
  EXPECT_EQ(srv.Result().Text(), "http: Server closed");
}

}  // namespace
}  // namespace net
