/*
 * Exercises net::Server end to end over real sockets: a small blocking Client writes raw HTTP/1.1
 * bytes, TestServer runs a Server around a Router on a thread of its own, and each test checks
 * what arrives on the wire. Handlers are lambdas registered on a Router before TestServer starts,
 * and since TestServer keeps the router by reference, every Router here outlives its TestServer.
 * Tests that build their own Runtime pass it to EndHere last, so it ends on the test thread once
 * servers and connections have let go. TLS tests make a self-signed certificate in memory and
 * choose ALPN protocols with their own callbacks, and Duplex drives both directions of one stream
 * at once. WorkerPool and Runtime are also tested on their own.
 */
#include "net/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "net/multipart.h"
#include "net/test_support.h"
#include "net/ws_test_util.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testkit::ReadAll;
using testkit::RssKiB;
using testkit::Sha256;

// ---- a small blocking client over raw sockets ----

struct Response {
  int status = 0;
  Headers header;
  std::string body;
  // Set when the answer came with Transfer-Encoding: chunked, so a test can tell a chunked answer
  // from one that carried Content-Length.
  bool chunked = false;
};

// Blocking client over one socket that reads through its own buffer of up to 64 KiB, so bytes read
// past one answer stay for the next Read; the 10 s receive time-out keeps a silent server from
// hanging a test.
class Client {
 public:
  explicit Client(const std::string& addr) {
    const auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    // With SO_RCVTIMEO, a read that waits 10 s returns an error, which Byte treats like the end of
    // the stream.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect failed");
  }
  // Wraps a descriptor that is already open, such as a pipe's read end; the Client owns it and
  // closes it in its destructor.
  explicit Client(int fd) : fd_(fd) {
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }

  // Loops because send may take only part of the buffer; MSG_NOSIGNAL makes writing to a closed
  // peer return an error, which throws here, instead of raising SIGPIPE.
  void Send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads one response; `head` for an answer to HEAD (no body).
  Response Read(bool head = false) {
    Response r;
    const std::string line = Line();
    // The status code sits at fixed columns: in "HTTP/1.1 200 OK", "200" is at offsets 9 to 11.
    r.status = std::stoi(line.substr(9, 3));
    for (std::string l = Line(); !l.empty(); l = Line()) {
      const auto colon = l.find(':');
      // Expects exactly one space after the colon; the empty line after the fields ends the loop.
      r.header.Add(l.substr(0, colon), l.substr(colon + 2));
    }
    // These answers carry no body: an answer to HEAD, 101, 304 and 204.
    if (head || r.status == 101 || r.status == 304 || r.status == 204) return r;
    if (EqualFold(r.header.Get("Transfer-Encoding"), "chunked")) {
      r.chunked = true;
      for (;;) {
        // The chunk size is hex, and stoul stops at a ';' extension, so "1a;x=1" gives 26; a zero
        // size is followed by trailer lines, which are skipped up to the empty line.
        const std::size_t n = std::stoul(Line(), nullptr, 16);
        if (n == 0) {
          while (!Line().empty()) {
          }
          break;
        }
        r.body += Bytes(n);
        // Drops the CRLF that follows each chunk's data.
        Line();
      }
    } else if (r.header.Has("Content-Length")) {
      r.body = Bytes(std::stoul(std::string(r.header.Get("Content-Length"))));
    } else {
      // With no length and no chunking, the body runs until the server closes.
      for (char c; Byte(c);) r.body += c;
    }
    return r;
  }

  Response Do(std::string_view request, bool head = false) {
    Send(request);
    return Read(head);
  }

  // True when the server closed the connection (reads end) within the
  // receive time-out.
  bool Closed() {
    char c;
    // Any failed read counts, including the receive time-out running out, not only an orderly
    // close.
    return !Byte(c);
  }

  // Reads exactly n bytes through the buffer or throws "short body", which tests use to see a
  // connection end before an answer is whole.
  std::string Bytes(std::size_t n) {
    std::string s;
    for (char c; s.size() < n && Byte(c);) s += c;
    if (s.size() < n) throw std::runtime_error("short body");
    return s;
  }

  int fd() const { return fd_; }

 private:
  // Refills the buffer with one read of up to 64 KiB once it is used up; on end or error it
  // empties the buffer, so the next call reads the socket again.
  bool Byte(char& c) {
    if (pos_ == buf_.size()) {
      buf_.resize(65536);
      const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n <= 0) {
        buf_.clear();
        pos_ = 0;
        return false;
      }
      buf_.resize(static_cast<std::size_t>(n));
      pos_ = 0;
    }
    c = buf_[pos_++];
    return true;
  }
  // Returns one line without its LF and without a CR before it; a connection that ends inside a
  // line throws, so Read fails on a cut-off answer.
  std::string Line() {
    std::string l;
    for (char c; Byte(c);) {
      if (c == '\n') {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      l += c;
    }
    throw std::runtime_error("connection closed in a line: " + l);
  }

  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
};

// `extra` must be whole header lines, each ending in CRLF, and goes before the blank line:
// Get("/a") is "GET /a HTTP/1.1\r\nHost: test\r\n\r\n".
std::string Get(std::string_view path, std::string_view extra = {}) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// ---- a running server ----

class TestServer {
 public:
  // The router is taken by reference and must outlive this object; its AtOnce fills in at_once
  // when the options leave it empty, and port 0 lets the system pick a free port, which Addr then
  // reports.
  explicit TestServer(Router& router, ServerOptions opts = {}) {
    opts.handler = std::ref(router);
    if (!opts.at_once) opts.at_once = [&router](const Request& r) { return router.AtOnce(r); };
    if (opts.addr.empty()) opts.addr = "127.0.0.1:0";
    server_ = std::make_unique<Server>(std::move(opts));
    // Listening here rather than in Serve makes Addr valid as soon as the constructor returns.
    if (ozk::Err err = server_->Listen()) throw std::runtime_error(err.what());
    // result_ is written only on this thread, and tests read it only after join.
    thread_ = std::thread([this] { result_ = server_->Serve(); });
  }
  ~TestServer() {
    // Shutdown makes Serve return, so the join below ends.
    server_->Shutdown(2s);
    thread_.join();
  }
  std::string Addr() const { return server_->Addr(); }
  Server& server() { return *server_; }
  const ozk::Err& Result() const { return result_; }
  void Stop() {
    server_->Shutdown(2s);
    thread_.join();
    // Leaves an empty thread in thread_ so that the destructor's join still has a joinable thread
    // after Stop.
    thread_ = std::thread([] {});
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  ozk::Err result_;
};

// Ends a runtime on this thread once the servers and connections that used
// it have let go, rather than on one of its own threads at a later moment.
void EndHere(std::shared_ptr<Runtime> rt) {
  // Polls every 5 ms, for up to 10 s, until this copy is the only owner left; the runtime's
  // destructor then runs on the test thread when rt leaves scope.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (rt.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rt.use_count(), 1);
}

// ---- tests ----

TEST(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Router router;
  router.Handle("/hello", [](ResponseWriter& w, Request& r) { w.Write("hello " + r.Method()); });
  router.Handle("/echo", [](ResponseWriter& w, Request& r) { w.Write(ReadAll(r.Body())); });
  router.Handle("/slow", [](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(50ms);
    w.Write("slow");
  });
  TestServer srv(router);
  Client c(srv.Addr());

  // The next request arrives while the handler still runs, or in pieces
  // after the socket was read empty: either way it is read.
  c.Send(Get("/slow"));
  // 10 ms lets /slow reach its handler before the second request arrives.
  std::this_thread::sleep_for(10ms);
  c.Send(Get("/hello"));
  EXPECT_EQ(c.Read().body, "slow");
  EXPECT_EQ(c.Read().body, "hello GET");
  const std::string split = Get("/hello");
  // Cuts the 35-byte request after 1, 17 and 34 bytes, with 5 ms between the parts, so each part
  // arrives in a read of its own.
  for (const std::size_t cut : {std::size_t{1}, split.size() / 2, split.size() - 1}) {
    c.Send(split.substr(0, cut));
    std::this_thread::sleep_for(5ms);
    c.Send(split.substr(cut));
    EXPECT_EQ(c.Read().body, "hello GET") << cut;
  }

  Response a = c.Do(Get("/hello"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello GET");
  // 9 is the length of "hello GET"; a body this short gets a Content-Length, not chunks.
  EXPECT_EQ(a.header.Get("Content-Length"), "9");
  EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(a.header.Get("Date").ends_with(" GMT"));
  // HTTP/1.1 keeps the connection by default, so no Connection header is written.
  EXPECT_FALSE(a.header.Has("Connection"));

  Response b = c.Do("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world");
  EXPECT_EQ(b.body, "hello world");

  // Two requests in one write are answered in order.
  c.Send(Get("/hello") + "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(c.Read().body, "hello GET");
  EXPECT_EQ(c.Read().body, "abc");

  // The close is echoed in the answer, and the server hangs up after sending it.
  Response d = c.Do(Get("/hello", "Connection: close\r\n"));
  EXPECT_EQ(d.body, "hello GET");
  EXPECT_EQ(d.header.Get("Connection"), "close");
  EXPECT_TRUE(c.Closed());
}

TEST(ServerTest, Http10ClosesUnlessKeepAlive) {
  Router router;
  router.Handle("/", [](ResponseWriter& w, Request& r) { w.Write(r.Proto()); });
  TestServer srv(router);
  Client c(srv.Addr());
  // HTTP/1.0 closes by default; a client that asks for keep-alive gets it echoed, and the
  // connection stays for the next request.
  Response a = c.Do("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(a.body, "HTTP/1.0");
  EXPECT_EQ(a.header.Get("Connection"), "keep-alive");
  // Without keep-alive the answer says close, and the server ends the connection.
  Response b = c.Do("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(b.header.Get("Connection"), "close");
  EXPECT_TRUE(c.Closed());
}

TEST(ServerTest, ChunkedBodiesBothWays) {
  Router router;
  router.Handle("/echo", [](ResponseWriter& w, Request& r) {
    // A chunked request has no known length (-1); the follow-up request below declares
    // Content-Length 1.
    EXPECT_EQ(r.ContentLength(), r.Header().Has("Transfer-Encoding") ? -1 : 1);
    const std::string body = ReadAll(r.Body());
    // Longer than the header buffer: the answer is chunked.
    for (int i = 0; i < 1000; ++i) w.Write(body);
  });
  TestServer srv(router);
  Client c(srv.Addr());
  // Chunks of 4 and 5 bytes, one with an extension, then a trailer field: the body is "Wikipedia",
  // 9 bytes.
  Response r = c.Do(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\nX-Trailer: yes\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.chunked);
  std::string want;
  for (int i = 0; i < 1000; ++i) want += "Wikipedia";
  EXPECT_EQ(r.body, want);
  // The connection is still in step after the trailer.
  EXPECT_EQ(c.Do("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx").body, std::string(1000, 'x'));
}

TEST(ServerTest, LargeBodyStreamsThroughWithoutBeingHeld) {
  // 50 MiB, sent below in 800 blocks of 64 KiB.
  constexpr std::size_t kSize = 50 << 20;
  Router router;
  router.Handle("/sum", [](ResponseWriter& w, Request& r) {
    Sha256 h;
    std::array<char, 65536> buf;
    std::size_t total = 0;
    // The handler hashes the body 64 KiB at a time as it reads, so it holds no more than one
    // buffer of it.
    for (std::size_t n; (n = r.Body().Read(buf)) > 0; total += n) h.Update({buf.data(), n});
    w.Write(ozk::Sprintf("%d %s", total, h.Hex()));
  });
  TestServer srv(router);
  // Resident size before the uploads; the check at the end compares the growth with the 50 MiB
  // body.
  const long before = RssKiB();

  for (const bool chunked : {false, true}) {
    Client c(srv.Addr());
    c.Send(chunked ? "POST /sum HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                   : ozk::Sprintf("POST /sum HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n", kSize));
    // A fixed seed gives the same data on every run; the client hashes exactly the bytes it sends.
    std::mt19937 gen(7);
    Sha256 want;
    std::string block(1 << 16, '\0');
    for (std::size_t sent = 0; sent < kSize; sent += block.size()) {
      for (auto& ch : block) ch = static_cast<char>(gen());
      want.Update(block);
      // Each block is one chunk, with the hex size "10000" (65536).
      if (chunked) c.Send(ozk::Sprintf("%x\r\n", block.size()));
      c.Send(block);
      if (chunked) c.Send("\r\n");
    }
    // The last, empty chunk and an empty trailer end the chunked body.
    if (chunked) c.Send("0\r\n\r\n");
    // The expected answer is "52428800 " followed by the client's hash.
    EXPECT_EQ(c.Read().body, ozk::Sprintf("%d %s", kSize, want.Hex())) << "chunked " << chunked;
  }
  // Neither side kept the body: the process grew by far less than it.
  EXPECT_LT(RssKiB() - before, 20 * 1024);
}

// Reader over a file opened read-only; Fd exposes the descriptor, and reads go on from its current
// offset, which the /file handler moves with lseek.
class FileReader final : public Reader {
 public:
  explicit FileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {}
  ~FileReader() override { ::close(fd_); }
  std::size_t Read(std::span<char> buf) override {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) throw std::runtime_error("read failed");
    return static_cast<std::size_t>(n);
  }
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// Large files go out with sendfile, short ones with the head in one write:
// both carry their length and only the reader's rest.
TEST(ServerTest, FileAnswersCarryTheirLengthAndTheReadersRest) {
  // One directory per process, so parallel runs do not share the file.
  const auto dir = std::filesystem::temp_directory_path() / ("net_server_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::mt19937 gen(3);
  // Sizes on both sides of 4 KiB: 3 MiB, 12 KiB and 2048 bytes.
  for (const std::size_t size : {std::size_t{3} << 20, std::size_t{12} << 10, std::size_t{2048}}) {
    SCOPED_TRACE(size);
    const std::string path = dir / "blob.bin";
    std::string content(size, '\0');
    for (auto& ch : content) ch = static_cast<char>(gen());
    // The file is truncated and rewritten for each size.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;

    Router router;
    router.Handle("/file", [&](ResponseWriter& w, Request& r) {
      FileReader f(path);
      // Skipping 1000 bytes: for the 2048-byte file the answer is 1048 bytes.
      if (r.Query().Has("skip")) ::lseek(f.Fd(), 1000, SEEK_SET);  // only the rest is the reader's
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Copy(f);
    });
    TestServer srv(router);
    Client c(srv.Addr());
    Response full = c.Do(Get("/file"));
    EXPECT_EQ(full.header.Get("Content-Length"), std::to_string(content.size()));
    EXPECT_TRUE(full.body == content);
    Response rest = c.Do(Get("/file?skip=1"));
    EXPECT_EQ(rest.header.Get("Content-Length"), std::to_string(content.size() - 1000));
    EXPECT_TRUE(rest.body == content.substr(1000));
    Response head = c.Do("HEAD /file HTTP/1.1\r\nHost: t\r\n\r\n", true);
    EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(content.size()));
    // A body of exactly size - 1000 bytes shows that the HEAD answer left no stray bytes ahead of
    // this one.
    EXPECT_EQ(c.Do(Get("/file?skip=1")).body.size(), content.size() - 1000);  // HEAD sent no body bytes
  }
  std::filesystem::remove_all(dir);
}

TEST(ServerTest, FileAnswersToSlowReadersHoldNoWorker) {
  const auto dir = std::filesystem::temp_directory_path() / ("net_server_test_slow_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = dir / "big.bin";
  constexpr std::size_t kSize = 24 << 20;  // far more than socket buffers hold
  // The comma expression creates the file empty and then yields the path, which resize_file
  // extends to 24 MiB of zero bytes.
  std::filesystem::resize_file((std::ofstream(path), path), kSize);

  Router router;
  std::atomic<int> files{0};
  router.Handle("/file", [&](ResponseWriter& w, Request&) {
    FileReader f(path);
    w.Copy(f);
    // Counts handlers that have returned; Copy returning before its bytes are out is what frees
    // the only worker.
    ++files;
  });
  router.Handle("/small", [](ResponseWriter& w, Request&) { w.Write("small"); });
  // For the whole answer; ThreadSanitizer slows the copy several times.
#if defined(__SANITIZE_THREAD__)
  constexpr auto kWriteTimeout = 20s;
#else
  constexpr auto kWriteTimeout = 5s;
#endif
  ServerOptions o;
  o.runtime = std::make_shared<Runtime>(1, 1);  // one worker only
  o.write_timeout = kWriteTimeout;
  TestServer srv(router, o);

  // Two answers wait for readers that do not read; a third request still
  // gets the only worker, and so does the first reader's next request.
  Client slow(srv.Addr()), stalled(srv.Addr());
  slow.Send(Get("/file"));
  stalled.Send(Get("/file"));
  const auto start = std::chrono::steady_clock::now();
  while (files < 2 && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(files, 2) << "the handlers returned while their files were still going out";
  // Served by the one worker, which the two file answers no longer hold.
  EXPECT_EQ(Client(srv.Addr()).Do(Get("/small")).body, "small");

  const Response r = slow.Read();
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(kSize));
  EXPECT_EQ(r.body.size(), kSize);
  // resize_file fills with zeros, so the whole body must be zero bytes.
  EXPECT_EQ(r.body.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(slow.Do(Get("/small")).body, "small");

  // A reader that hangs up halfway ends its answer, and nothing else.
  for (int i = 0; i < 3; ++i) {
    Client gone(srv.Addr());
    gone.Send(Get("/file"));
    // Reads 100000 bytes; the Client's destructor then closes the socket in the middle of the
    // answer.
    gone.Bytes(100000);
  }
  // Gives the server time to act on the three closed connections.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Client(srv.Addr()).Do(Get("/small")).body, "small");

  // The write time-out ends the answer nobody reads.
  std::this_thread::sleep_for(kWriteTimeout + 1s);
  // The write time-out cut off the answer to `stalled`, so reading it ends in a short body.
  EXPECT_THROW(stalled.Read(), std::runtime_error);
  std::filesystem::remove_all(dir);
}

TEST(ServerTest, AtOnceHandlersRunOnTheIoThreadWhenTheyCannotWait) {
  ServerOptions o;
  // One I/O thread and two workers, so OnIoThread tells the two paths apart.
  o.runtime = std::make_shared<Runtime>(1, 2);
  // The same lambda serves both routes and reports which kind of thread runs it.
  const auto on_io = [rt = o.runtime.get()](ResponseWriter& w, Request&) {
    w.Write(rt->OnIoThread() ? "io" : "worker");
  };
  Router router;
  // Only /quick is declared at-once; /slow always goes to a worker.
  router.HandleAtOnce("/quick", on_io);
  router.Handle("/slow", on_io);
  {
    TestServer srv(router, o);
    Client c(srv.Addr());
    const std::pair<std::string, std::string> cases[] = {
        {Get("/quick"), "io"},
        {Get("/slow"), "worker"},
        // a body is read on a worker
        {"POST /quick HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", "worker"},
        {Get("/quick"), "io"},
    };
    for (const auto& [request, want] : cases) EXPECT_EQ(c.Do(request).body, want) << request;
    // Requests sent together are answered in turn; a worker that has the
    // connection keeps it for what was read with it.
    c.Send(Get("/quick") + Get("/quick") + Get("/slow") + Get("/quick"));
    // The /quick after /slow runs on the worker that took the connection for /slow, because it was
    // read in the same burst.
    for (const char* want : {"io", "io", "worker", "worker"}) EXPECT_EQ(c.Read().body, want);
    // Once the burst has been answered, a new request goes back to the I/O thread.
    EXPECT_EQ(c.Do(Get("/quick")).body, "io");
  }
  // The server and the client both ended with the block above, so the runtime can end here.
  EndHere(std::move(o.runtime));
}

// A client that sends many requests for an at-once answer and reads none
// fills its socket: the I/O thread must keep serving everyone else, and the
// client must still get every answer, whole and in order, once it reads.
TEST(ServerTest, AtOnceAnswersNobodyReadsHoldNoIoThread) {
  constexpr int kRequests = 400;
  constexpr std::size_t kAnswer = 32 << 10;  // 12.5 MiB in all: more than socket buffers hold
  ServerOptions o;
  o.runtime = std::make_shared<Runtime>(1, 1);
  Router router;
  router.HandleAtOnce("/quick", [](ResponseWriter& w, Request& r) {
    const std::string n(r.Query().Get("n"));
    // The body is the number followed by its last digit repeated: n=37 gives "37" and then 32766
    // '7' characters, 32768 bytes in all.
    std::string body(kAnswer, n.empty() ? '-' : n.back());
    body.replace(0, n.size(), n);
    w.Write(body);
  });
  {
    TestServer srv(router, o);
    Client hog(srv.Addr());
    std::string burst;
    for (int i = 0; i < kRequests; ++i) burst += Get("/quick?n=" + std::to_string(i));
    hog.Send(burst);
    std::this_thread::sleep_for(300ms);  // until its socket is full

    const auto start = std::chrono::steady_clock::now();
    // Three other clients each get a whole answer while the hog's answers pile up.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Client(srv.Addr()).Do(Get("/quick?n=7")).body.size(), kAnswer);
    // Five seconds bounds the three requests together, not each one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    for (int i = 0; i < kRequests; ++i) {
      const Response r = hog.Read();
      const std::string n = std::to_string(i);
      ASSERT_EQ(r.body.size(), kAnswer) << i;
      ASSERT_EQ(r.body.substr(0, n.size()), n);
      // Every byte after the prefix must be its last digit, so answers that mixed or swapped show.
      ASSERT_EQ(r.body.find_first_not_of(n.back(), n.size()), std::string::npos) << i;
    }
  }
  EndHere(std::move(o.runtime));
}

TEST(ServerTest, HeadAnswersHeaderOnly) {
  Router router;
  router.Handle("/", [](ResponseWriter& w, Request&) { w.Write("hello"); });
  TestServer srv(router);
  Client c(srv.Addr());
  Response h = c.Do("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n", true);
  EXPECT_EQ(h.status, 200);
  // The length of "hello", although no body follows.
  EXPECT_EQ(h.header.Get("Content-Length"), "5");
  // This answer parses only if the HEAD answer carried no body bytes.
  EXPECT_EQ(c.Do(Get("/")).body, "hello");
}

TEST(ServerTest, LineEndsInAHeaderValueStartNoFieldOfTheirOwn) {
  Router router;
  router.Handle("/", [](ResponseWriter& w, Request&) {
    w.Header().Set("X-Echo", "a\r\nSet-Cookie: planted=1\nX-Other: 2\r");
    w.Write("ok");
  });
  TestServer srv(router);
  Client c(srv.Addr());
  const Response r = c.Do(Get("/"));
  EXPECT_EQ(r.status, 200);
  // Each CR and each LF becomes a space: "\r\n" gives two spaces and the trailing "\r" one, so
  // everything stays in one field.
  EXPECT_EQ(r.header.Get("X-Echo"), "a  Set-Cookie: planted=1 X-Other: 2 ");
  EXPECT_FALSE(r.header.Has("Set-Cookie"));
  EXPECT_FALSE(r.header.Has("X-Other"));
  EXPECT_EQ(r.body, "ok");
}

TEST(ServerTest, MalformedRequestsGetAnErrorAndTheConnectionCloses) {
  Router router;
  router.Handle("/", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  TestServer srv(router);
  const std::pair<std::string, int> cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},                          // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},    // two
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(70 << 10, 'a') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: t\r\nX: \x01\r\n\r\n", 400},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request.substr(0, 60));
    // A new connection for each case, since each one ends after its error.
    Client c(srv.Addr());
    try {
      c.Send(request);
    } catch (const std::exception&) {
      // The server may close before the whole oversize head is sent.
    }
    Response r = c.Read();
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.header.Get("Connection"), "close");
    EXPECT_TRUE(c.Closed());
  }
  // The server goes on.
  Client c(srv.Addr());
  EXPECT_EQ(c.Do(Get("/")).body, "ok");
}

TEST(ServerTest, BadChunkedBodyFailsTheHandlersRead) {
  std::atomic<bool> failed{false};
  Router router;
  router.Handle("/", [&](ResponseWriter& w, Request& r) {
    try {
      ReadAll(r.Body());
    } catch (const std::exception&) {
      failed = true;
      // Rethrows, so the server sees the failure and answers 500.
      throw;
    }
    w.Write("read");
  });
  TestServer srv(router);
  Client c(srv.Addr());
  // "zz" is not a hex chunk size, so the handler's body read fails.
  Response r = c.Do("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(c.Closed());
}

TEST(ServerTest, ThrowingHandlerGets500AndServerGoesOn) {
  Router router;
  router.Handle("/boom", [](ResponseWriter& w, Request&) {
    w.Header().Set("X-Before", "1");
    // 7 bytes stay buffered, so nothing has been sent yet and the 500 can replace the whole
    // answer, its headers included.
    w.Write("partial");
    throw std::runtime_error("boom");
  });
  router.Handle("/late", [](ResponseWriter& w, Request&) {
    w.Write(std::string(10000, 'x'));  // committed before the failure
    throw std::runtime_error("late boom");
  });
  router.Handle("/ok", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  TestServer srv(router);
  {
    Client c(srv.Addr());
    Response r = c.Do(Get("/boom"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal Server Error\n");
    // Headers set before the throw are dropped along with the buffered answer.
    EXPECT_FALSE(r.header.Has("X-Before"));
    EXPECT_TRUE(c.Closed());
  }
  {
    Client c(srv.Addr());
    c.Send(Get("/late"));
    EXPECT_ANY_THROW(c.Read());  // the chunked body never ends properly
  }
  Client c(srv.Addr());
  EXPECT_EQ(c.Do(Get("/ok")).body, "ok");
}

TEST(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  Router router;
  router.Handle("/", [](ResponseWriter& w, Request& r) { w.Write("got " + ReadAll(r.Body())); });
  TestServer srv(router);
  Client c(srv.Addr());
  // Only the head is sent first; the server has to answer 100 before the client sends the 4 body
  // bytes.
  c.Send("PUT / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // head=true because an interim 100 answer has no body.
  Response cont = c.Read(true);
  EXPECT_EQ(cont.status, 100);
  c.Send("data");
  EXPECT_EQ(c.Read().body, "got data");
}

TEST(ServerTest, RequestCarriesWhatHandlersNeed) {
  Router router;
  router.Handle("/r/{id}/", [](ResponseWriter& w, Request& r) {
    r.ParseForm();
    std::string out;
    out += "path=" + r.Path() + ";raw=" + r.RawPath() + ";query=" + r.RawQuery();
    out += ";id=" + std::string(r.PathValue("id"));
    out += ";form=";
    for (const auto& v : r.Form().All("a")) out += v + ",";
    out += ";post=" + r.PostForm().Get("a") + ";c=" + r.PostForm().Get("c");
    out += ";cookie=" + (r.Cookie("k") ? r.Cookie("k")->value : "-") + ";cookies=" + std::to_string(r.Cookies().size());
    out += ";host=" + std::string(r.Host()) + ";tls=" + (r.TLS() ? "1" : "0");
    out += ";remote=" + std::string(r.RemoteAddr().starts_with("127.0.0.1:") ? "loopback" : r.RemoteAddr());
    out += ";len=" + std::to_string(r.ContentLength());
    r.Ext<std::string>() = "attached";
    out += ";ext=" + r.Ext<std::string>();
    w.Write(out);
  });
  TestServer srv(router);
  Client c(srv.Addr());
  // The %2F stays inside one path segment, so {id} matches it and yields "4/2", while Path decodes
  // it like a slash.
  Response r = c.Do(
      "POST /r/4%2F2/x%20y?a=q&a=q2 HTTP/1.1\r\nHost: example.org:8080\r\nCookie: k=first; j=2\r\nCookie: k=second\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 11\r\n\r\na=b&c=d%21x");
  // Form lists the body's a=b before the query's two values; three cookies come from two Cookie
  // headers, with Cookie("k") taking the first; 11 is the length of "a=b&c=d%21x".
  EXPECT_EQ(r.body,
            "path=/r/4/2/x y;raw=/r/4%2F2/x%20y;query=a=q&a=q2;id=4/2;form=b,q,q2,;post=b;c=d!x;cookie=first;cookies=3;"
            "host=example.org:8080;tls=0;remote=loopback;len=11;ext=attached");
}

TEST(ServerTest, MultipartFormsParseWithTheirFiles) {
  Router router;
  router.Handle("/up", [](ResponseWriter& w, Request& r) {
    r.ParseMultipartForm(1 << 20);
    const auto& files = r.MultipartForm()->file.at("f");
    auto content = files.front().Open();
    w.Write(r.FormValue("name") + ":" + files.front().filename + ":" + ReadAll(*content));
  });
  TestServer srv(router);
  Client c(srv.Addr());
  // Two parts separated by "--XX", the second a file named a.txt; "--XX--" ends the form.
  const std::string body =
      "--XX\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nvalue\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nfile data\r\n--XX--\r\n";
  Response r = c.Do("POST /up HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=XX\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(r.body, "value:a.txt:file data");
}

TEST(ServerTest, HeaderAndIdleTimeoutsCloseWaitingConnections) {
  Router router;
  router.Handle("/", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  ServerOptions o;
  o.header_timeout = 300ms;
  o.idle_timeout = 300ms;
  TestServer srv(router, o);
  const auto start = std::chrono::steady_clock::now();
  Client slow(srv.Addr());
  slow.Send("GET / HTTP/1.1\r\nHost:");  // a head that never ends
  Client idle(srv.Addr());
  EXPECT_EQ(idle.Do(Get("/")).body, "ok");
  EXPECT_TRUE(slow.Closed());
  // The idle connection is closed once 300 ms pass after its answer without a new request.
  EXPECT_TRUE(idle.Closed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ServerTest, ReadTimeoutBoundsTheBodyToo) {
  Router router;
  router.Handle("/", [](ResponseWriter& w, Request& r) { w.Write(ReadAll(r.Body())); });
  ServerOptions o;
  o.read_timeout = 300ms;
  TestServer srv(router, o);
  Client c(srv.Addr());
  // Content-Length says 10, but only 3 bytes come; read_timeout counts from the first byte of the
  // head, so the handler's read fails after 300 ms.
  c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  Response r = c.Read();  // the handler's read fails: 500 and the end
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(c.Closed());
}

// A body that stalls, or trickles in below the minimum rate, fails the
// handler's read and ends the connection; one that keeps coming is read.
TEST(ServerTest, BodyTimeoutAndMinimumRate) {
  struct Case {
    std::chrono::milliseconds pause;  // between the body's bytes
    std::int64_t min_rate;
    bool read;
  } cases[] = {
      {100ms, 0, true},      // a byte every 100 ms keeps a 300 ms time-out
      {100ms, 1000, false},  // but not 1000 bytes a second once 300 ms passed
      {600ms, 0, false},     // a stall
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pause.count());
    Router router;
    router.Handle("/", [](ResponseWriter& w, Request& r) { w.Write(ReadAll(r.Body())); });
    ServerOptions o;
    o.body_timeout = 300ms;
    o.min_body_rate = c.min_rate;
    TestServer srv(router, o);
    Client cl(srv.Addr());
    cl.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\n\r\n");
    bool sent = true;
    // Sends the 8 body bytes one at a time, `pause` apart, and stops once a send fails because the
    // server has closed.
    for (int i = 0; i < 8 && sent; ++i) {
      std::this_thread::sleep_for(c.pause);
      sent = ::send(cl.fd(), "x", 1, MSG_NOSIGNAL) == 1;
    }
    // Case 1: gaps of 100 ms stay under 300 ms, about 800 ms in all. Case 2: about 3 bytes after
    // 300 ms is far below 1000 a second. Case 3: the first 600 ms gap is longer than the time-out.
    const Response r = cl.Read();
    if (c.read) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "xxxxxxxx");
    } else {
      EXPECT_EQ(r.status, 500);
      EXPECT_TRUE(cl.Closed());
    }
  }
}

// One address cannot take every connection: beyond its share it is told to
// come back, and a connection it ends makes room again.
TEST(ServerTest, ConnectionsPerClientAddressAreBounded) {
  Router router;
  router.Handle("/", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  ServerOptions o;
  o.max_conns_per_client = 2;
  TestServer srv(router, o);
  auto first = std::make_unique<Client>(srv.Addr());
  Client second(srv.Addr());
  EXPECT_EQ(first->Do(Get("/")).body, "ok");
  EXPECT_EQ(second.Do(Get("/")).body, "ok");

  // The third connection from one address is answered 503 before it sends anything.
  Client third(srv.Addr());
  const Response busy = third.Read();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header.Get("Retry-After"), "1");
  EXPECT_TRUE(third.Closed());
  EXPECT_EQ(second.Do(Get("/")).body, "ok") << "the admitted ones go on";

  // Closing the first connection frees a slot, but the server learns of the close asynchronously,
  // so the loop retries every 20 ms for up to 10 s.
  first.reset();
  const auto start = std::chrono::steady_clock::now();
  std::optional<Response> again;
  while (std::chrono::steady_clock::now() - start < 10s) {
    Client next(srv.Addr());
    next.Send(Get("/"));
    again = next.Read();
    if (again->status == 200) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
}

// A balancer's connections tell the client's address; anyone else's PROXY
// header is a bad request.
TEST(ServerTest, BalancersTellTheClientsAddressByProxyHeader) {
  Router router;
  router.Handle("/", [](ResponseWriter& w, Request& r) { w.Write(r.RemoteAddr()); });
  ServerOptions o;
  o.proxy_from = {"127.0.0.1"};
  o.max_conns_per_client = 1;  // counted by the client's address, not the balancer's
  o.header_timeout = 1s;
  TestServer srv(router, o);

  std::string v2 = std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16);
  v2 += std::string("\xc6\x33\x64\x09\x0a\x00\x00\x01\x12\x67\x00\x50", 12);  // 198.51.100.9:4711
  Client a(srv.Addr()), b(srv.Addr());
  EXPECT_EQ(a.Do("PROXY TCP4 203.0.113.7 10.0.0.1 4711 80\r\n" + Get("/")).body, "203.0.113.7:4711");
  EXPECT_EQ(a.Do(Get("/")).body, "203.0.113.7:4711") << "the whole connection is the client's";
  // In pieces, as slow networks deliver it.
  b.Send(v2.substr(0, 7));
  std::this_thread::sleep_for(50ms);
  b.Send(v2.substr(7));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b.Do(Get("/")).body, "198.51.100.9:4711");
  Client local(srv.Addr());
  // PROXY UNKNOWN keeps the real peer address.
  EXPECT_EQ(local.Do("PROXY UNKNOWN\r\n" + Get("/")).body.substr(0, 10), "127.0.0.1:") << "a health check";

  // No header at all, a truncated header, and a header without its CRLF, which is closed after the
  // 1 s header_timeout.
  for (const std::string bad : {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), std::string("PROXY TCP4 1.2.3\r\n"),
                                std::string("PROXY TCP4 203.0.113.7 10.0.0.1 4711 80")}) {
    Client c(srv.Addr());
    c.Send(bad);
    EXPECT_TRUE(c.Closed()) << "answered a balancer's connection without a valid header: " << bad;
  }

  ServerOptions other;
  other.proxy_from = {"127.0.0.2"};
  TestServer elsewhere(router, other);
  Client stranger(elsewhere.Addr());
  const Response refused = stranger.Do("PROXY TCP4 203.0.113.7 10.0.0.1 4711 80\r\n" + Get("/"));
  EXPECT_GE(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.body.find("203.0.113.7"), std::string::npos);
}

TEST(ServerTest, ListenFailureAndShutdownAreReported) {
  Router router;
  TestServer first(router);
  ServerOptions o;
  o.addr = first.Addr();
  o.handler = std::ref(router);
  // A second server on the same port; Serve listens first and returns the bind error.
  Server second(o);
  const ozk::Err err = second.Serve();
  EXPECT_EQ(err.Text(), "listen tcp " + first.Addr() + ": bind: address already in use");
  first.Stop();
  // After Stop, Serve's result is the closed-server error.
  EXPECT_EQ(first.Result().Text(), "http: Server closed");
}

TEST(ServerTest, ShutdownLetsRunningRequestsFinish) {
  std::atomic<bool> started{false};
  Router router;
  router.Handle("/", [&](ResponseWriter& w, Request&) {
    started = true;
    std::this_thread::sleep_for(300ms);
    w.Write("finished");
  });
  TestServer srv(router);
  Client c(srv.Addr());
  c.Send(Get("/"));
  while (!started) std::this_thread::sleep_for(5ms);
  // Stop runs on another thread because it waits for the running handler's remaining sleep.
  std::thread stop([&] { srv.Stop(); });
  Response r = c.Read();
  stop.join();
  EXPECT_EQ(r.body, "finished");
  // An answer finished during shutdown tells the client that the connection closes.
  EXPECT_EQ(r.header.Get("Connection"), "close");
}

TEST(ServerTest, TakeOverHandsTheRawConnectionOver) {
  Router router;
  router.Handle("/echo", [](ResponseWriter& w, Request&) {
    w.Header().Set("Upgrade", "echo");
    w.Header().Set("Connection", "Upgrade");
    w.WriteHeader(101);
    // The echo runs on the I/O threads after the handler has returned.
    struct Echo : std::enable_shared_from_this<Echo> {
      Stream s;
      std::array<char, 1024> buf;
      explicit Echo(Stream st) : s(std::move(st)) {}
      // Each read's completion writes back what came, and each write's completion reads again; the
      // shared_ptr captured in both keeps Echo alive while an operation is pending and releases it
      // when one fails.
      void Loop() {
        s.async_read_some(asio::buffer(buf), [self = shared_from_this()](error_code ec, std::size_t n) {
          if (ec) return;
          asio::async_write(self->s, asio::buffer(self->buf.data(), n),
                            [self](error_code ec, std::size_t) {
                              if (!ec) self->Loop();
                            });
        });
      }
    };
    std::make_shared<Echo>(w.TakeOver())->Loop();
    // Once taken over, the writer is spent: writing throws.
    EXPECT_ANY_THROW(w.Write("not on the taken connection"));
  });
  TestServer srv(router);
  Client c(srv.Addr());
  // Bytes sent right behind the head reach the new owner first.
  c.Send(Get("/echo", "Upgrade: echo\r\nConnection: Upgrade\r\n") + "early;");
  Response r = c.Read();
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.header.Get("Upgrade"), "echo");
  // A 101 answer has no body framing.
  EXPECT_FALSE(r.header.Has("Content-Length"));
  EXPECT_FALSE(r.header.Has("Transfer-Encoding"));
  // The 6 bytes sent right after the request head come back first.
  EXPECT_EQ(c.Bytes(6), "early;");
  c.Send("ping");
  EXPECT_EQ(c.Bytes(4), "ping");
  // Taken-over connections are not the server's: its shutdown leaves them.
  srv.Stop();
  c.Send("after");
  // The echo still answers after Stop.
  EXPECT_EQ(c.Bytes(5), "after");
}

TEST(ServerTest, TakenOverStreamCarriesBeastWebSockets) {
  namespace beast = boost::beast;
  namespace bhttp = boost::beast::http;
  using Ws = beast::websocket::stream<Stream>;
  Router router;
  router.Handle("/ws", [](ResponseWriter& w, Request& r) {
    // The server has already parsed the head, so the handler rebuilds it as a Beast request for
    // async_accept to answer.
    bhttp::request<bhttp::empty_body> head;
    head.method_string(r.Method());
    head.target(r.RequestURI());
    for (const auto& [k, v] : r.Header().Fields()) head.insert(k, v);
    struct Session : std::enable_shared_from_this<Session> {
      Ws ws;
      beast::flat_buffer buf;
      explicit Session(Stream s) : ws(std::move(s)) {}
      void Echo() {
        ws.async_read(buf, [self = shared_from_this()](error_code ec, std::size_t) {
          if (ec) return;
          self->ws.text(true);
          self->ws.async_write(self->buf.data(), [self](error_code ec, std::size_t) {
            self->buf.clear();
            if (!ec) self->Echo();
          });
        });
      }
    };
    // Session owns the websocket over the taken stream; the shared_ptr captured in each callback
    // keeps it alive.
    auto session = std::make_shared<Session>(w.TakeOver());
    session->ws.async_accept(head, [session](error_code ec) {
      if (!ec) session->Echo();
    });
  });
  TestServer srv(router);
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  const std::string addr = srv.Addr();
  const auto colon = addr.rfind(':');
  ws.next_layer().connect({asio::ip::make_address(addr.substr(0, colon)),
                           static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))});
  // The client uses Beast's blocking calls on its own io_context, which never has to run.
  ws.handshake("test", "/ws");
  for (const std::string msg : {"hello", "world"}) {
    ws.write(asio::buffer(msg));
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), msg);
  }
  ws.close(beast::websocket::close_code::normal);
}

TEST(ServerTest, WriteTimeoutEndsAnAnswerNobodyReads) {
  std::atomic<bool> failed{false};
  Router router;
  router.Handle("/", [&](ResponseWriter& w, Request&) {
    const std::string block(1 << 20, 'x');
    try {
      // 200 MiB to a client that never reads: writing blocks once the socket buffers are full and
      // fails after 300 ms.
      for (int i = 0; i < 200; ++i) w.Write(block);
    } catch (const std::exception&) {
      failed = true;
      throw;
    }
  });
  ServerOptions o;
  o.write_timeout = 300ms;
  TestServer srv(router, o);
  Client c(srv.Addr());
  c.Send(Get("/"));
  const auto start = std::chrono::steady_clock::now();
  while (!failed && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(failed);
}

// A self-signed certificate for "localhost", made in memory.
struct TestCert {
  // An EC key on the P-256 curve, generated in memory.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  TestCert() {
    // The version field is zero-based, so 2 means an X.509 v3 certificate.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until an hour from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equals subject, and the certificate's own key signs it: self-signed.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // The server's protocol list in ALPN wire form, each name after its length byte;
  // SSL_select_next_proto picks a name that both sides list, and without one ALPN is not
  // acknowledged.
  static const unsigned char kOffered[] = "\x02h2\x08http/1.1\x0a" "acme-tls/1";
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kOffered, sizeof kOffered - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

TEST(ServerTest, TlsConnectionsByNegotiatedProtocol) {
  namespace bhttp = boost::beast::http;
  TestCert cert;
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_use_certificate(tls->native_handle(), cert.cert);
  SSL_CTX_use_PrivateKey(tls->native_handle(), cert.key);
  SSL_CTX_set_alpn_select_cb(tls->native_handle(), SelectAlpn, nullptr);

  Router router;
  router.Handle("/echo", [](ResponseWriter& w, Request& r) {
    const std::string body = ReadAll(r.Body());
    w.Write(ozk::Sprintf("tls=%v ", r.TLS()));
    w.Write(body);
  });
  ServerOptions o;
  o.tls = tls;
  std::atomic<int> h2{0};
  // "h2" is named in protocols, so this handler takes h2 connections in place of the built-in
  // HTTP/2.
  o.protocols["h2"] = [&](Stream s, ConnInfo info) {
    ++h2;
    auto st = std::make_shared<Stream>(std::move(s));
    auto msg = std::make_shared<std::string>("h2 for " + info.server_name);
    // The shared_ptrs captured in the callbacks keep the stream and the message alive until the
    // write and the TLS shutdown complete.
    asio::async_write(*st, asio::buffer(*msg), [st, msg](error_code, std::size_t) {
      st->async_shutdown([st](error_code, std::size_t) { st->close(); });
    });
  };
  TestServer srv(router, o);
  const std::string addr = srv.Addr();
  const asio::ip::tcp::endpoint ep(asio::ip::make_address(addr.substr(0, addr.rfind(':'))),
                                   static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1))));

  asio::io_context io;
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  const auto dial = [&](std::string_view alpn) {
    auto s = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(io, client_ctx);
    // A client ALPN list with one name: its length byte, then the name, such as 8 followed by
    // "http/1.1".
    std::string wire(1, static_cast<char>(alpn.size()));
    wire += alpn;
    SSL_set_alpn_protos(s->native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
    // The SNI name "localhost" reaches the h2 handler as server_name.
    SSL_set_tlsext_host_name(s->native_handle(), "localhost");
    s->next_layer().connect(ep);
    s->handshake(asio::ssl::stream_base::client);
    return s;
  };

  {  // HTTP/1.1 over TLS: bodies both ways through the worker's waits
    auto s = dial("http/1.1");
    for (int i = 0; i < 2; ++i) {
      bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/echo", 11);
      req.set(bhttp::field::host, "localhost");
      // Bodies of 300000 and 300001 bytes, far beyond one 16 KiB TLS record, so reads and writes
      // have to wait in both directions.
      req.body() = std::string(300000 + i, 'b');
      req.prepare_payload();
      bhttp::write(*s, req);
      boost::beast::flat_buffer buf;
      bhttp::response<bhttp::string_body> res;
      bhttp::read(*s, buf, res);
      EXPECT_EQ(res.result_int(), 200);
      EXPECT_EQ(res.body(), "tls=true " + req.body());
    }
  }
  {  // "h2" goes to its handler
    auto s = dial("h2");
    std::string got;
    error_code ec;
    char buf[256];
    // Reads until read_some returns 0 with an error, which happens once the server has shut the
    // stream down.
    for (std::size_t n; (n = s->read_some(asio::buffer(buf), ec)) > 0 || !ec;) got.append(buf, n);
    EXPECT_EQ(got, "h2 for localhost");
    EXPECT_EQ(h2.load(), 1);
  }
  {  // "acme-tls/1" ends after the handshake
    auto s = dial("acme-tls/1");
    error_code ec;
    char buf[16];
    // The server ends the connection without sending any data.
    EXPECT_EQ(s->read_some(asio::buffer(buf), ec), 0u);
    EXPECT_TRUE(ec);
  }
}

// Byte i of a test stream: no short period, so a lost, doubled or
// misplaced block shows.
char Pattern(std::size_t i) { return static_cast<char>((i * 131 + (i >> 12)) & 0xff); }

// Writes `n` pattern bytes to a stream while reading and checking `n` from
// it; `done` gets "" or what went wrong.
template <class S>
struct Duplex : std::enable_shared_from_this<Duplex<S>> {
  // Builds the whole outgoing buffer up front; Pattern(0) is 0 and Pattern(4096) is 1, because
  // without the i >> 12 term the bytes would repeat every 256 and two positions 4096 apart would
  // match.
  Duplex(S& s, std::size_t n, std::function<void(std::string)> done) : s(s), n(n), done(std::move(done)) {
    for (std::size_t i = 0; i < n; ++i) out += Pattern(i);
  }
  // Starts one write of everything and the first read; each direction calls End once, and pending
  // counts the two down.
  void Start() {
    asio::async_write(s, asio::buffer(out), [self = this->shared_from_this()](error_code ec, std::size_t) {
      // Marks this completion handler as running, for overlap detection.
      const Inside in(*self);
      if (ec) self->why += "write: " + ec.message() + ";";
      self->End();
    });
    Read();
  }
  void Read() {
    // Each byte is checked against its position in the whole stream, so data lost, doubled or
    // reordered across reads shows.
    s.async_read_some(asio::buffer(in), [self = this->shared_from_this()](error_code ec, std::size_t k) {
      const Inside in(*self);
      for (std::size_t i = 0; i < k; ++i)
        if (self->in[i] != Pattern(self->got + i)) {
          self->why += ozk::Sprintf("byte %d differs;", self->got + i);
          // A wrong byte is treated as a read error, which ends reading.
          ec = asio::error::invalid_argument;
          break;
        }
      self->got += k;
      if (ec && self->why.empty()) self->why += "read: " + ec.message() + ";";
      // Stops at the first error or once n bytes have arrived; otherwise it reads on.
      if (ec || self->got >= self->n) return self->End();
      self->Read();
    });
  }
  void End() {
    // Runs `done` after both directions have ended; an empty string means every byte matched and
    // no two handlers ran together.
    if (--pending == 0) done(why + (overlapped ? "handlers overlapped;" : ""));
  }
  // Marks a completion handler running; a moment's stay makes an overlap
  // with the other direction's handler likely if the stream allows one.
  struct Inside {
    explicit Inside(Duplex& d) : d(d) {
      // A nonzero prior count means another handler of this Duplex was running at the same time.
      if (d.inside.fetch_add(1) != 0) d.overlapped = true;
      std::this_thread::sleep_for(20us);
    }
    ~Inside() { d.inside.fetch_sub(1); }
    Duplex& d;
  };
  S& s;
  const std::size_t n;
  std::function<void(std::string)> done;
  std::string out, why;
  std::array<char, 16384> in;
  std::size_t got = 0;
  int pending = 2;
  std::atomic<int> inside{0};
  bool overlapped = false;
};

int SelectFirst(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  // Takes the client's first offered protocol, whose length is in[0] and whose name follows; a
  // list shorter than 2 bytes gets no ALPN.
  if (inlen < 2) return SSL_TLSEXT_ERR_NOACK;
  *outlen = in[0];
  *out = in + 1;
  return SSL_TLSEXT_ERR_OK;
}

TEST(ServerTest, TlsStreamCarriesReadsAndWritesAtOnce) {
  constexpr std::size_t kBytes = 8 << 20;
  TestCert cert;
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_use_certificate(tls->native_handle(), cert.cert);
  SSL_CTX_use_PrivateKey(tls->native_handle(), cert.key);
  SSL_CTX_set_alpn_select_cb(tls->native_handle(), SelectFirst, nullptr);
  std::promise<std::string> server_done;
  ServerOptions o;
  o.tls = tls;
  // Both directions at once on the I/O threads of a taken-over connection.
  o.protocols["duplex"] = [&](Stream s, ConnInfo) {
    auto st = std::make_shared<Stream>(std::move(s));
    // done closes the server's stream and fulfils the promise with the server side's result.
    std::make_shared<Duplex<Stream>>(*st, kBytes, [st, &server_done](std::string why) {
      server_done.set_value(why);
      st->close();
    })->Start();
  };
  auto rt = std::make_shared<Runtime>(2, 4);
  o.runtime = rt;
  Router router;
  // std::exchange leaves o empty, so it keeps no reference to the runtime that would stop EndHere
  // from seeing a use count of 1.
  auto srv = std::make_unique<TestServer>(router, std::exchange(o, {}));
  const std::string addr = srv->Addr();

  asio::io_context io;
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  asio::ssl::stream<asio::ip::tcp::socket> c(io, client_ctx);
  // An ALPN list of one name: the length byte 6, then "duplex", 7 bytes in all.
  SSL_set_alpn_protos(c.native_handle(), reinterpret_cast<const unsigned char*>("\x06" "duplex"), 7);
  c.next_layer().connect({asio::ip::make_address(addr.substr(0, addr.rfind(':'))),
                          static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)))});
  c.handshake(asio::ssl::stream_base::client);
  std::string client_why = "unfinished";
  std::make_shared<Duplex<asio::ssl::stream<asio::ip::tcp::socket>>>(c, kBytes, [&](std::string why) {
    client_why = why;
  })->Start();
  // Runs the client's Duplex on this thread for up to 60 s while 8 MiB go each way at once.
  io.run_for(60s);
  EXPECT_EQ(client_why, "");
  auto f = server_done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "");
  srv.reset();
  EndHere(std::move(rt));
}

TEST(ServerTest, CloseOnTheOnlyIoThreadReturnsAndCloses) {
  Router router;
  router.Handle("/", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  // A single I/O thread: the Close posted below runs on the thread that also serves the
  // connections.
  auto rt = std::make_shared<Runtime>(1, 4);
  ServerOptions o;
  o.runtime = rt;
  auto srv = std::make_unique<TestServer>(router, std::move(o));
  Client c(srv->Addr());
  EXPECT_EQ(c.Do(Get("/")).body, "ok");
  std::promise<void> closed;
  asio::post(rt->Io(), [&] {
    srv->server().Close();
    closed.set_value();
  });
  if (closed.get_future().wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "Close blocks the I/O thread";
    std::fflush(stdout);
    std::_Exit(1);  // the blocked thread cannot be joined
  }
  EXPECT_TRUE(c.Closed());
  // Stop shuts down once more and joins Serve's thread, which has returned after Close.
  srv->Stop();
  EXPECT_EQ(srv->Result().Text(), "http: Server closed");
  // The listener is closed, so connecting fails.
  EXPECT_ANY_THROW(Client{srv->Addr()});
  srv.reset();
  EndHere(std::move(rt));
}

TEST(WorkerPoolTest, BurstBeyondTheIdleThreadsRunsAtOnce) {
  WorkerPool pool(64);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, done = 0;
  // Tasks that wait, up to 10 s, until `want` of them run at one time.
  const auto burst = [&](int want) {
    {
      std::lock_guard lock(mu);
      running = most = done = 0;
    }
    for (int i = 0; i < want; ++i) {
      // Each task waits up to 10 s until `most` reaches want, so burst returns want only if all of
      // its tasks ran at the same time; tasks that had to wait in a queue would make it return
      // less.
      pool.Submit([&, want] {
        std::unique_lock lock(mu);
        most = std::max(most, ++running);
        cv.notify_all();
        cv.wait_for(lock, 10s, [&] { return most >= want; });
        --running;
        ++done;
        cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return done == want; });
    return most;
  };
  EXPECT_EQ(burst(4), 4);
  std::this_thread::sleep_for(100ms);  // the threads of the first burst wait idle for work
  // 24 tasks are more than the 4 threads left idle by the first burst, and the rest must start at
  // once as well.
  EXPECT_EQ(burst(24), 24);
}

TEST(RuntimeTest, LastOwnerMayLetGoOnTheRuntimesOwnThreads) {
  // A sanitizer starts a thread of its own at the first thread made: let
  // it start before threads are counted.
  std::thread([] {}).join();
  for (const bool on_worker : {false, true}) {
    SCOPED_TRACE(on_worker ? "on a worker" : "on an I/O thread");
    // The thread count before the runtime starts, as wstest::Threads reports it.
    const int before = wstest::Threads();
    auto rt = std::make_shared<Runtime>(2, 4);
    std::promise<void> posted, released;
    // The task lets go only once this thread has, and is out of the
    // runtime's post or submit.
    auto release = [rt, gate = posted.get_future().share(), &released]() mutable {
      gate.wait();
      rt.reset();
      released.set_value();
    };
    if (on_worker) rt->Workers().Submit(std::move(release));
    else asio::post(rt->Io(), std::move(release));
    // The test lets go first, so the task's reset drops the last reference and the runtime ends on
    // one of its own threads.
    rt.reset();
    posted.set_value();
    auto f = released.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    // Its threads, the releasing one too, end on their own.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (wstest::Threads() > before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(wstest::Threads(), before);
  }
}

TEST(ServerTest, UnixSocketGivesPeerCredentials) {
  Router router;
  router.Handle("/who", [](ResponseWriter& w, Request& r) {
    ASSERT_TRUE(r.Peer().has_value());
    w.Write(ozk::Sprintf("%d %d %d %s", r.Peer()->pid, r.Peer()->uid, r.Peer()->gid, r.RemoteAddr()));
  });
  ServerOptions o;
  // The pid and a random number make the abstract name unique, so parallel runs do not collide.
  o.addr = ozk::Sprintf("@net-server-test-%d-%d", ::getpid(), std::random_device()());
  TestServer srv(router, o);
  // Addr reports an abstract name exactly as it was given.
  EXPECT_EQ(srv.Addr(), o.addr);

  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The child connects as a process of its own, so the server sees the child's pid.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only plain system calls in the child of a threaded process.
    ::alarm(10);
    ::close(pipefd[0]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string& name = o.addr;
    // sun_path[0] stays 0 from the zero-initialization, which marks an abstract name, and the
    // bytes after '@' follow it: for "@ab" the address is a 0 byte, then 'a' and 'b'.
    std::memcpy(sa.sun_path + 1, name.data() + 1, name.size() - 1);
    // The length covers the name exactly, with the '@' standing for the leading 0 byte and no
    // terminator after it.
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    // Exit codes 2, 3 and 4 tell which step failed in the child.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) ::_exit(2);
    static const char req[] = "GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::write(fd, req, sizeof req - 1) != sizeof req - 1) ::_exit(3);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      if (::write(pipefd[1], buf, static_cast<std::size_t>(n)) != n) ::_exit(4);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  // Parses the child's copy of the answer from the pipe; Connection: close ends it with EOF.
  Client from_child(pipefd[0]);
  Response r = from_child.Read();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The peer credentials are the child's pid and this process's uid and gid, and an unnamed Unix
  // peer's remote address is "@".
  EXPECT_EQ(r.body, ozk::Sprintf("%d %d %d @", child, ::getuid(), ::getgid()));
}

}  // namespace
}  // namespace net
