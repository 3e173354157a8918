#include "zelno/escort_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace escort_test {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Retries on EINTR and continues after short writes. It returns false on any other error or a
// zero-byte write.
bool WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

// Waits until `fd` is readable; false when `stop` fired first.
bool WaitReadable(int fd, int stop) {
  // Waits without a timeout. stop is checked first, so shutdown wins even when both descriptors
  // are ready.
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Reason phrases for the statuses the tests send. Any other code gets "Status".
std::string Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

std::vector<nlohmann::json> ReadCalls(const std::string& path) {
  std::vector<nlohmann::json> calls;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a malformed line into a discarded value instead of
    // throwing.
    if (!line.empty()) calls.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return calls;
}

}  // namespace

bool EnterPrivateNetwork() {
  // A new network namespace starts with its loopback down. Abstract Unix socket names are scoped
  // by network namespace, which makes the control socket private.
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  // The current flags are read first, so setting the up and running bits keeps the others.
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

testutil::Outcome InChild(const std::function<void()>& body, std::chrono::seconds limit) {
  return testutil::Fork(
      [&] {
        // Exit code 3 for an exception and 1 for a failed gtest expectation inside the child, so
        // failures surface as a nonzero exit instead of being lost with the child's gtest state.
        int code = 0;
        try {
          body();
        } catch (const std::exception& e) {
          std::printf("exception: %s\n", e.what());
          code = 3;
        } catch (...) {
          code = 3;
        }
        if (code == 0 && ::testing::Test::HasFailure()) code = 1;
        // _Exit skips stdio flushing and destructors, so output is flushed here by hand.
        std::fflush(nullptr);
        std::_Exit(code);
      },
      limit);
}

std::string ControlRequest::Line() const {
  // For example, GET with target "/auth?cookie=c&dialog=" and no body gives "GET
  // /auth?cookie=c&dialog=", while a POST adds a space and its form body.
  return method + " " + target + (body.empty() ? "" : " " + body);
}

FakeControl::FakeControl(Handler handler, std::string name) : handler_(std::move(handler)) {
  listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path[0] stays zero from the value-initialisation, which makes this an abstract name. len
  // counts that leading zero and the name, with no trailing terminator.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_, 16) != 0) {
    const std::string why = std::strerror(errno);
    if (listen_ >= 0) ::close(listen_);
    throw std::runtime_error("fake control: @" + name + ": " + why);
  }
  // Created before the acceptor starts, since Accept waits on it.
  stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  acceptor_ = std::thread([this] { Accept(); });
}

FakeControl::~FakeControl() {
  const std::uint64_t one = 1;
  // The counter is never read back, so the eventfd stays readable. Every WaitReadable in Accept
  // and Serve, current or later, then returns false.
  [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
  // The acceptor is joined first so threads_ stops growing, then the serving threads, and only
  // then are their descriptors closed.
  acceptor_.join();
  for (auto& t : threads_) t.join();
  for (int fd : conns_) ::close(fd);
  ::close(listen_);
  ::close(stop_);
}

std::vector<ControlRequest> FakeControl::Requests() const {
  // Returns a copy, so callers can read it while serving threads keep appending.
  std::lock_guard lk(mu_);
  return requests_;
}

void FakeControl::Accept() {
  while (WaitReadable(listen_, stop_)) {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped, and the loop only ends when stop fires.
    if (fd < 0) continue;
    // mu_ guards conns_ and threads_ as well as requests_.
    std::lock_guard lk(mu_);
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeControl::Serve(int fd) {
  std::string buf;
  // Adds one chunk to buf. It returns false on stop, end of stream or a read error, which ends
  // this connection.
  const auto fill = [&] {
    char chunk[4096];
    if (!WaitReadable(fd, stop_)) return false;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, std::size_t(n));
    return true;
  };
  // Serves several requests on one connection, one after another.
  for (;;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return;
    }
    ControlRequest req;
    std::istringstream head(buf.substr(0, end));
    std::string line;
    std::getline(head, line);
    std::istringstream(line) >> req.method >> req.target;
    std::size_t length = 0;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // Header names are lowercased, so matching ignores case.
      for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      const std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
      // Only Content-Length frames a body; without it the body is empty.
      if (name == "content-length") length = std::stoul(value);
      if (name == "content-type") req.contentType = value;
    }
    // Drops the head and the blank line's four bytes, leaving any body bytes already read.
    buf.erase(0, end + 4);
    while (buf.size() < length) {
      if (!fill()) return;
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    {
      std::lock_guard lk(mu_);
      // Recorded before the handler runs, so silent answers are counted too.
      requests_.push_back(req);
    }
    const ControlAnswer answer = handler_(req);
    if (answer.silent) {
      // Blocks until the destructor writes stop, so the client never gets a reply on this
      // connection.
      WaitReadable(stop_, stop_);
      return;
    }
    // Every answer is sent as JSON with an exact Content-Length, which keeps the connection usable
    // for the next request.
    const std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
    if (!WriteAllFd(fd, out)) return;
  }
}

PrivateUms::PrivateUms(const nlohmann::json& users, const std::string& dir) {
  // An owned temporary directory is removed by Stop. A given directory is kept, but its old port
  // file is deleted so the wait below cannot read a stale port.
  if (dir.empty()) {
    char tmpl[] = "/tmp/zelno-ums-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    ownDir_ = true;
  } else {
    dir_ = dir;
    fs::create_directories(dir_);
    fs::remove(dir_ + "/port");  // an earlier service's
  }
  std::ofstream(dir_ + "/users.json") << users.dump();
  const std::string fixture = ZELNO_UMS_DIR;
  const std::vector<std::string> argv = {
      "python3",     std::string(ZELNO_SOURCE_DIR) + "/tests/ums/devums.py",
      "--cert",      fixture + "/tls/server.crt",
      "--key",       fixture + "/tls/server.key",
      "--listen",    "127.0.0.1:0",
      "--users",     dir_ + "/users.json",
      "--port-file", dir_ + "/port",
      "--call-log",  dir_ + "/calls.jsonl",
  };
  const std::string log = dir_ + "/devums.log";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The child's output goes to devums.log, which is quoted if startup fails.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached only if execvp failed.
    std::_Exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    const std::string port = ReadFile(dir_ + "/port");
    // The trailing newline marks a complete write, so a half-written port is never used.
    if (!port.empty() && port.back() == '\n') {
      url_ = "https://127.0.0.1:" + port.substr(0, port.size() - 1);
      return;
    }
    int status = 0;
    // The child already exited and was reaped, so pid_ is cleared and Stop neither kills nor waits
    // on it again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // The log is read before Stop, which may delete an owned directory.
  const std::string why = ReadFile(log);
  Stop();
  throw std::runtime_error("the development UMS did not start: " + why);
}

PrivateUms::~PrivateUms() { Stop(); }

void PrivateUms::Stop() {
  // Stop can run more than once: each part clears its own flag after acting.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (ownDir_) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ownDir_ = false;
  }
}

std::vector<nlohmann::json> PrivateUms::Calls() const { return ReadCalls(dir_ + "/calls.jsonl"); }

nlohmann::json DemoUsers() {
  return nlohmann::json::parse(ReadFile(std::string(ZELNO_SOURCE_DIR) + "/tests/ums/users.json"));
}

std::string SharedUmsUrl() {
  std::string url = ReadFile(std::string(ZELNO_UMS_DIR) + "/url");
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  return url;
}

std::vector<nlohmann::json> SharedUmsCalls() { return ReadCalls(std::string(ZELNO_UMS_DIR) + "/calls.jsonl"); }

// params is expected as a list of [name, value] pairs. The first pair with a matching name wins,
// and get<std::string> throws if its value is not a string.
std::optional<std::string> Param(const nlohmann::json& call, std::string_view name) {
  if (!call.is_object() || !call.contains("params")) return std::nullopt;
  for (const auto& pair : call["params"]) {
    if (pair.size() == 2 && pair[0] == name) return pair[1].get<std::string>();
  }
  return std::nullopt;
}

Pty::Pty() {
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  // An 80-column, 24-row window.
  if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

Pty::~Pty() {
  CloseSlave();
  ::close(master_);
}

void Pty::CloseSlave() {
  if (slave_ >= 0) ::close(slave_);
  slave_ = -1;
}

// Returns after one chunk. It returns false at the deadline, on a poll error, or when the read
// gives EOF or an error.
bool Pty::ReadSome(std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    const int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // EIO: no process holds the slave any more
    out_.append(buf, std::size_t(n));
    return true;
  }
}

bool Pty::Expect(std::string_view text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Searching from mark_ makes each Expect match only text after the previous match, so a
    // repeated prompt such as "> " is found in order.
    const auto pos = out_.find(text, mark_);
    if (pos != std::string::npos) {
      mark_ = pos + text.size();
      return true;
    }
    if (!ReadSome(until)) return false;
  }
}

void Pty::Drain(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Collects output until the program's side closes or the time runs out.
  while (ReadSome(until)) {
  }
}

void Pty::Send(std::string_view keys) { WriteAllFd(master_, keys); }

pid_t SpawnOnPty(Pty& pty, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::setsid();
    ::ioctl(pty.Slave(), TIOCSCTTY, 0);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(pty.Slave(), fd);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    std::_Exit(127);
  }
  // With the parent's copy closed, reads on the master fail once the program and its children have
  // closed the slave.
  pty.CloseSlave();
  return pid;
}

int WaitChild(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // Polls every 20 ms. After the limit the child is killed and reaped, and the function returns
  // -1.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  // A normal exit gives its code, and a signal gives 128 plus the signal number: SIGTERM gives
  // 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/zelno-escort-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void WriteScript(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string path = dir + "/" + name;
  // The shebang line comes first, and 0755 makes the script executable.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

}  // namespace escort_test
