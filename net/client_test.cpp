#include "net/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ozk/error.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct Seen {
  std::string method;
  std::string target;
  Headers header;
  std::string body;
};

// The raw response to send, or none to leave the request unanswered.
using Handler = std::function<std::optional<std::string>(const Seen&)>;

std::string Reply(std::string_view status_line, std::string_view body, std::string_view extra = {}) {
  return std::string(status_line) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

int Check(int ret, const char* what) {
  if (ret < 0) throw std::runtime_error(std::string(what) + " failed");
  return ret;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A listening socket on loopback (TCP, port chosen by the system) or on an
// abstract Unix socket.
int Listen(const std::string& abstract_name, int& port) {
  if (abstract_name.empty()) {
    const int fd = Check(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), "bind");
    socklen_t len = sizeof addr;
    Check(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), "getsockname");
    port = ntohs(addr.sin_port);
    Check(listen(fd, 64), "listen");
    return fd;
  }
  const int fd = Check(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  abstract_name.copy(addr.sun_path + 1, sizeof addr.sun_path - 1);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size());
  Check(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), "bind");
  Check(listen(fd, 64), "listen");
  return fd;
}

// The request line and header fields of a request head (without the blank
// line that ends it).
Seen ParseHead(std::string_view head) {
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos <= head.size();) {
    const auto next = std::min(head.find("\r\n", pos), head.size());
    lines.push_back(head.substr(pos, next - pos));
    pos = next + 2;
  }
  Seen req;
  const auto first = lines.at(0);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    auto value = lines[i].substr(colon + 1);
    value.remove_prefix(std::min(value.size(), value.find_first_not_of(' ')));
    req.header.Add(lines[i].substr(0, colon), std::string(value));
  }
  return req;
}

// A small HTTP/1.1 server: one thread per connection, keep-alive, bodies
// by Content-Length only. It records every request it reads.
class TestServer {
 public:
  explicit TestServer(Handler handler, std::string abstract_name = {})
      : handler_(std::move(handler)), listen_fd_(Listen(abstract_name, port_)) {
    accepter_ = std::thread([this] { AcceptLoop(); });
  }

  ~TestServer() {
    shutdown(listen_fd_, SHUT_RDWR);
    accepter_.join();
    {
      const std::lock_guard lock(mu_);
      for (const int fd : conns_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (const int fd : conns_) close(fd);
    close(listen_fd_);
  }

  std::string Url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }
  int Port() const { return port_; }

  std::vector<Seen> Requests() const {
    const std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t Connections() const {
    const std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  void AcceptLoop() {
    for (;;) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const std::lock_guard lock(mu_);
      conns_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::string buf;
    char chunk[65536];
    const auto fill = [&] {
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return;
      }
      Seen req = ParseHead(std::string_view(buf).substr(0, end));
      buf.erase(0, end + 4);
      const std::string_view announced = req.header.Get("Content-Length");
      const std::size_t length = announced.empty() ? 0 : std::stoul(std::string(announced));
      while (buf.size() < length) {
        if (!fill()) return;
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        const std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      const auto answer = handler_(req);
      if (!answer) {
        while (fill()) {
        }
        return;
      }
      SendAll(fd, *answer);
    }
  }

  Handler handler_;
  int port_ = 0;
  int listen_fd_;
  std::thread accepter_;
  mutable std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<Seen> seen_;
};

std::optional<std::string> Ok(const Seen&) { return Reply("HTTP/1.1 200 OK", "ok"); }

TEST(Client, GetSendsQueryAndHeadersAndReadsResponse) {
  TestServer server([](const Seen&) {
    return Reply("HTTP/1.1 200 OK", "hello", "X-Multi: one\r\nX-Multi: two\r\nX-Folded: a\r\n  b\r\n");
  });
  ClientRequest req;
  req.url = server.Url("/login/spec?a=1&b=x%20y");
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("Traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  req.header.Set("X-Empty", "");

  const ClientResponse resp = Do(req);

  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.status_line, "200 OK");
  EXPECT_EQ(resp.body, "hello");
  EXPECT_THAT(resp.header.Values("X-Multi"), ::testing::ElementsAre("one", "two"));
  EXPECT_EQ(resp.header.Get("X-Folded"), "a b");
  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/login/spec?a=1&b=x%20y");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].header.Get("Traceparent"), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  EXPECT_TRUE(seen[0].header.Has("X-Empty"));
  EXPECT_EQ(seen[0].header.Get("X-Empty"), "");
  EXPECT_EQ(seen[0].body, "");
}

TEST(Client, MethodsAndBodies) {
  const std::string big_form = "t=" + std::string(2 << 20, 'x') + "&cnt=1";
  struct Case {
    std::string method;
    std::string body;
    std::string content_type;  // empty: none set
  };
  const Case cases[] = {
      {"POST", "cnt=1&t=abc&ttl=300", "application/x-www-form-urlencoded"},
      {"POST", big_form, "application/x-www-form-urlencoded"},
      {"POST", "raw", ""},
      {"POST", "", "application/x-www-form-urlencoded"},
      {"DELETE", "", "application/x-www-form-urlencoded"},
      {"PUT", "x=1", "text/plain"},
      {"GET", "", ""},
  };
  TestServer server(Ok);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " body of " + std::to_string(c.body.size()) + " bytes");
    ClientRequest req;
    req.method = c.method;
    req.url = server.Url("/auth?cookie=abc&pid=42");
    req.body = c.body;
    if (!c.content_type.empty()) req.header.Set("Content-Type", c.content_type);
    EXPECT_EQ(Do(req).status, 200);
    const Seen seen = server.Requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/auth?cookie=abc&pid=42");
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.header.Has("Content-Type"), !c.content_type.empty());
    EXPECT_EQ(seen.header.Get("Content-Type"), c.content_type);
    EXPECT_FALSE(seen.header.Has("Expect"));
    if (c.method == "POST") {
      EXPECT_EQ(seen.header.Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST(Client, HeadDoesNotWaitForTheAnnouncedBody) {
  TestServer server([](const Seen&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"); });
  ClientRequest req;
  req.method = "HEAD";
  req.url = server.Url("/");
  req.timeout = 5s;
  const ClientResponse resp = Do(req);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header.Get("Content-Length"), "5");
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(server.Requests().at(0).method, "HEAD");
}

TEST(Client, StatusLine) {
  struct Case {
    std::string sent;
    int status;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK", 200, "200 OK"},
      {"HTTP/1.1 404 Not Found", 404, "404 Not Found"},
      {"HTTP/1.1 404", 404, "404 Not Found"},
      {"HTTP/1.1 401 ", 401, "401 Unauthorized"},
      {"HTTP/1.1 503 Come Back Later", 503, "503 Come Back Later"},
      {"HTTP/1.0 201 Created", 201, "201 Created"},
      {"HTTP/1.1 299", 299, "299"},
  };
  TestServer server([&](const Seen& req) {
    const auto& c = cases.at(std::stoul(req.target.substr(1)));
    return Reply(c.sent, "body");
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].sent);
    ClientRequest req;
    req.url = server.Url("/" + std::to_string(i));
    const ClientResponse resp = Do(req);
    EXPECT_EQ(resp.status, cases[i].status);
    EXPECT_EQ(resp.status_line, cases[i].status_line);
    EXPECT_EQ(resp.body, "body");
  }
}

TEST(Client, InterimResponseIsSkipped) {
  TestServer server([](const Seen&) {
    return "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" + Reply("HTTP/1.1 200 OK", "done", "X-Final: 1\r\n");
  });
  ClientRequest req;
  req.url = server.Url("/");
  const ClientResponse resp = Do(req);
  EXPECT_EQ(resp.status_line, "200 OK");
  EXPECT_FALSE(resp.header.Has("Link"));
  EXPECT_EQ(resp.header.Get("X-Final"), "1");
  EXPECT_EQ(resp.body, "done");
}

TEST(Client, TimeLimitCoversTheWholeExchange) {
  TestServer server([](const Seen&) { return std::nullopt; });
  ClientRequest req;
  req.method = "POST";
  req.url = server.Url("/notify?token=secret-token");
  req.body = "msg=password";
  req.timeout = 300ms;

  const auto start = std::chrono::steady_clock::now();
  try {
    Do(req);
    FAIL() << "no error";
  } catch (const ozk::Error& e) {
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 10s);
    EXPECT_THAT(e.Text(), HasSubstr("POST " + server.Url("/notify") + ": "));
    EXPECT_THAT(e.Text(), HasSubstr("timed out"));
    EXPECT_THAT(e.Text(), Not(HasSubstr("secret")));
    EXPECT_THAT(e.Text(), Not(HasSubstr("password")));
  }
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(Client, ConnectFailureNamesRequestWithoutSecrets) {
  int port = 0;
  close(Listen({}, port));  // a port with nobody listening
  ClientRequest req;
  req.method = "DELETE";
  req.url = "http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/auth?cookie=abc#frag";
  try {
    Do(req);
    FAIL() << "no error";
  } catch (const ozk::Error& e) {
    EXPECT_THAT(e.Text(), HasSubstr("DELETE http://127.0.0.1:" + std::to_string(port) + "/auth: "));
    EXPECT_THAT(e.Text(), Not(HasSubstr("hunter2")));
    EXPECT_THAT(e.Text(), Not(HasSubstr("cookie")));
  }
}

TEST(Client, ResponseSizeIsBounded) {
  constexpr std::size_t kLimit = 1000;
  struct Case {
    std::string name;
    std::string response;
    std::string error;  // empty: accepted
  };
  std::string huge_header = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 12000; ++i) huge_header += "X-Pad: " + std::string(90, 'p') + "\r\n";
  huge_header += "Content-Length: 2\r\n\r\nok";
  const std::vector<Case> cases = {
      {"at the limit", Reply("HTTP/1.1 200 OK", std::string(kLimit, 'a')), ""},
      {"announced length above the limit", Reply("HTTP/1.1 200 OK", std::string(kLimit + 1, 'a')),
       "response body exceeds 1000 bytes"},
      {"chunked above the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + std::string(600, 'a') + "\r\n258\r\n" +
           std::string(600, 'b') + "\r\n0\r\n\r\n",
       "response body exceeds 1000 bytes"},
      {"unbounded header", huge_header, "headers"},
  };
  TestServer server([&](const Seen& req) { return cases.at(std::stoul(req.target.substr(1))).response; });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ClientRequest req;
    req.url = server.Url("/" + std::to_string(i));
    req.max_body = kLimit;
    if (cases[i].error.empty()) {
      EXPECT_EQ(Do(req).body.size(), kLimit);
      continue;
    }
    try {
      Do(req);
      ADD_FAILURE() << "no error";
    } catch (const ozk::Error& e) {
      EXPECT_THAT(e.Text(), HasSubstr("GET " + req.url + ": "));
      EXPECT_THAT(e.Text(), HasSubstr(cases[i].error));
    }
  }
}

TEST(Client, InvalidRequestsAreRefusedBeforeSending) {
  TestServer server(Ok);
  struct Case {
    std::string name;
    std::function<void(ClientRequest&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"method with a blank", [](ClientRequest& r) { r.method = "GE T"; }, "invalid method \"GE T\""},
      {"field value with a line break",
       [](ClientRequest& r) { r.header.Set("X-A", "1\r\nX-Injected: 2"); }, "invalid value of header field X-A"},
      {"field name with a blank", [](ClientRequest& r) { r.header.Add("Bad Name", "1"); },
       "invalid header field name \"Bad Name\""},
      {"no time limit", [](ClientRequest& r) { r.timeout = 0ms; }, "time limit must be positive"},
      {"empty abstract socket name", [](ClientRequest& r) { r.unix_socket = "@"; }, "empty abstract socket name"},
      {"server uid over TCP", [](ClientRequest& r) { r.server_uid = 0; }, "a server uid needs a Unix socket"},
      {"file scheme", [](ClientRequest& r) { r.url = "file:///etc/hostname"; }, "not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest req;
    req.url = server.Url("/x");
    c.change(req);
    try {
      Do(req);
      ADD_FAILURE() << "no error";
    } catch (const ozk::Error& e) {
      EXPECT_THAT(e.Text(), HasSubstr(c.error));
    }
  }
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(Client, AbstractUnixSocket) {
  const std::string name = "zelno-test-" + std::to_string(getpid());
  TestServer server([](const Seen& req) { return Reply("HTTP/1.1 200 OK", req.target); }, name);

  ClientRequest req;
  req.url = "http://unix/auth?cookie=abc&dialog=";
  req.unix_socket = "@" + name;
  req.timeout = 3s;
  const ClientResponse resp = Do(req);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "/auth?cookie=abc&dialog=");
  EXPECT_EQ(server.Requests().at(0).header.Get("Host"), "unix");

  // Nobody listening on the name.
  req.unix_socket = "@" + name + "-absent";
  EXPECT_THROW(Do(req), ozk::Error);
  EXPECT_EQ(server.Requests().size(), 1u);
}

constexpr uid_t kNobody = 65534;

// A server of another user: a child process that takes `uid` before it
// listens on the abstract name (the peer credentials are those of the
// listener) and answers every request head with 200 "ok". Connections are
// served side by side, as the client keeps idle ones open; each reports,
// when the client hangs up, the bytes it brought. Nothing in the child
// allocates after the fork.
class ForeignServer {
 public:
  ForeignServer(const std::string& name, uid_t uid) {
    int ready[2], report[2];
    Check(pipe2(ready, O_CLOEXEC), "pipe");
    Check(pipe2(report, O_CLOEXEC), "pipe");
    pid_ = Check(fork(), "fork");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int port = 0;
      int listen_fd = -1;
      try {
        if (setuid(uid) != 0) _exit(1);
        listen_fd = Listen(name, port);
      } catch (...) {
        _exit(1);
      }
      if (write(ready[1], "r", 1) != 1) _exit(1);
      Serve(listen_fd, report[1]);
    }
    close(ready[1]);
    close(report[1]);
    report_ = report[0];
    char c;
    const bool up = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!up) throw std::runtime_error("the foreign server did not start");
  }
  ~ForeignServer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(report_);
  }
  ForeignServer(const ForeignServer&) = delete;
  ForeignServer& operator=(const ForeignServer&) = delete;

  // The bytes that the n-th connection (from 1, in order of acceptance)
  // brought, once the client has closed it; nothing when that does not
  // happen within a generous bound.
  std::optional<std::uint64_t> BytesOf(std::uint32_t n) {
    while (!reports_.contains(n)) {
      pollfd pfd{report_, POLLIN, 0};
      Report r;
      if (poll(&pfd, 1, 10000) <= 0 || read(report_, &r, sizeof r) != sizeof r) return std::nullopt;
      reports_[r.connection] = r.bytes;
    }
    return reports_[n];
  }

 private:
  struct Report {
    std::uint32_t connection;
    std::uint64_t bytes;
  };

  [[noreturn]] static void Serve(int listen_fd, int report_fd) {
    constexpr int kMax = 16;
    constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    struct Conn {
      Report report;
      char tail[3];  // the last bytes read, for a head end split between reads
      bool answered;
    };
    pollfd fds[kMax + 1];
    Conn conns[kMax + 1];
    int n = 1;
    std::uint32_t accepted = 0;
    fds[0] = {listen_fd, POLLIN, 0};
    for (;;) {
      if (poll(fds, n, -1) < 0) continue;
      if ((fds[0].revents & POLLIN) && n <= kMax) {
        const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          fds[n] = {fd, POLLIN, 0};
          conns[n] = {{++accepted, 0}, {}, false};
          ++n;
        }
      }
      for (int i = 1; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        char buf[4096 + 3];
        Conn& c = conns[i];
        const ssize_t got = read(fds[i].fd, buf + 3, sizeof buf - 3);
        if (got <= 0) {
          (void)!write(report_fd, &c.report, sizeof c.report);
          close(fds[i].fd);
          fds[i] = fds[n - 1];
          conns[i] = conns[n - 1];
          --n;
          --i;
          continue;
        }
        std::copy(c.tail, c.tail + 3, buf);
        const std::string_view seen(buf, std::size_t(got) + 3);
        if (!c.answered && seen.find("\r\n\r\n") != std::string_view::npos) {
          SendAll(fds[i].fd, kAnswer);
          c.answered = true;
        }
        std::copy(seen.end() - 3, seen.end(), c.tail);
        c.report.bytes += std::uint64_t(got);
      }
    }
  }

  pid_t pid_ = -1;
  int report_ = -1;
  std::map<std::uint32_t, std::uint64_t> reports_;
};

// A call that requires the server's user sends nothing to a server of
// another, not even over an idle connection to it, and keeps no connection.
TEST(Client, UnixSocketOfAnotherUserIsRefusedBeforeSending) {
  if (geteuid() != 0) GTEST_SKIP() << "serving as another user needs root";
  const std::string name = "zelno-test-foreign-" + std::to_string(getpid());
  ForeignServer server(name, kNobody);
  const auto call = [&](std::optional<uid_t> uid) {
    ClientRequest req;
    req.method = "POST";
    req.url = "http://unix/auth?cookie=abc";
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.body = "token=secret-token";
    req.unix_socket = "@" + name;
    req.timeout = 5s;
    req.server_uid = uid;
    return Do(req);
  };

  // Connection 1: made without the requirement, left idle for reuse.
  EXPECT_EQ(call(std::nullopt).body, "ok");

  // Connections 2 and 3.
  const struct {
    uid_t uid;
    std::string whom;
  } refused[] = {{0, "root"}, {4242, "uid 4242"}};
  for (std::uint32_t i = 0; i < std::size(refused); ++i) {
    SCOPED_TRACE(refused[i].whom);
    try {
      call(refused[i].uid);
      ADD_FAILURE() << "no error";
    } catch (const ozk::Error& e) {
      EXPECT_EQ(e.Text(), "POST http://unix/auth: @" + name + " is served by uid 65534, not " + refused[i].whom);
    }
    EXPECT_EQ(server.BytesOf(2 + i), std::optional<std::uint64_t>(0));
  }

  // Connection 4: the server's own user; closed once answered.
  const ClientResponse resp = call(kNobody);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "ok");
  const auto sent = server.BytesOf(4);
  ASSERT_TRUE(sent) << "the connection was kept";
  EXPECT_GT(*sent, std::string_view("token=secret-token").size());
}

TEST(Client, EnvironmentProxyIsIgnored) {
  TestServer server(Ok);
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    setenv(var, "http://127.0.0.1:9", 1);
  }
  ClientRequest req;
  req.url = server.Url("/direct");
  int status = 0;
  EXPECT_NO_THROW(status = Do(req).status);
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(var);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(server.Requests().at(0).target, "/direct");
}

TEST(Client, ThreadsReuseTheirConnections) {
  TestServer server(Ok);
  constexpr int kThreads = 6;
  constexpr int kCalls = 10;
  std::atomic<int> ok = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < kCalls; ++j) {
          ClientRequest req;
          req.url = server.Url("/ping");
          req.timeout = 10s;
          if (Do(req).body == "ok") ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok, kThreads * kCalls);
  EXPECT_EQ(server.Requests().size(), std::size_t{kThreads * kCalls});
  EXPECT_LE(server.Connections(), std::size_t{kThreads});
}

// A TLS server on loopback with a fresh self-signed certificate for
// 127.0.0.1, which no trust store knows.
class UntrustedTlsServer {
 public:
  UntrustedTlsServer() {
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    const std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!ctx_ || !key || !cert) throw std::runtime_error("openssl");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0 || SSL_CTX_use_certificate(ctx_.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_.get(), key.get()) != 1) {
      throw std::runtime_error("openssl certificate");
    }
    listen_fd_ = Listen({}, port_);
    thread_ = std::thread([this] {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
      SSL_set_fd(ssl.get(), fd);
      SSL_accept(ssl.get());
      close(fd);
    });
  }
  ~UntrustedTlsServer() {
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
  }
  int Port() const { return port_; }

 private:
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{SSL_CTX_new(TLS_server_method()), SSL_CTX_free};
  int port_ = 0;
  int listen_fd_ = -1;
  std::thread thread_;
};

TEST(Client, HttpsRefusesCertificateOutsideTheSystemStore) {
  UntrustedTlsServer server;
  ClientRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/login/spec";
  req.timeout = 5s;
  try {
    Do(req);
    FAIL() << "no error";
  } catch (const ozk::Error& e) {
    EXPECT_THAT(e.Text(), HasSubstr("GET " + req.url + ": "));
    EXPECT_THAT(e.Text(), HasSubstr("SSL certificate problem"));
  }
}

}  // namespace
}  // namespace net
