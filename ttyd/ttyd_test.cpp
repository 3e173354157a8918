// The built ttyd against WebSocket and HTTP clients on loopback: each test
// starts its own ttyd on a port the system picks and stops it at the end.
#include "net/asio.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace asio = net::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using net::error_code;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kLimit = 15s;  // generous bound for anything to happen

// A ttyd started with `args` (after the program name) and stopped with
// SIGTERM at the end. Its standard error is kept for failure messages.
class Ttyd {
 public:
  explicit Ttyd(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    err_ = fds[0];
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<std::string> argv{TTYD_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, TTYD_EXE, &fa, nullptr, cargv.data(), environ);
    ::posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn ttyd");

    // "ttyd: listening on http://127.0.0.1:PORT/"
    const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+)/)");
    const auto deadline = Clock::now() + kLimit;
    std::smatch m;
    while (!std::regex_search(stderr_, m, listening)) {
      if (Clock::now() > deadline || !ReadStderr(deadline)) {
        throw std::runtime_error("ttyd did not announce its port; stderr: " + stderr_);
      }
    }
    port_ = static_cast<unsigned short>(std::stoi(m[1]));
  }

  // SIGTERM ends ttyd with status 0, whatever its terminals are doing.
  ~Ttyd() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(err_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "; stderr: " << stderr_;
  }

  unsigned short Port() const { return port_; }
  pid_t Pid() const { return pid_; }

 private:
  bool ReadStderr(Clock::time_point deadline) {
    pollfd p{err_, POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long>(ms, 0))) <= 0) return false;
    char buf[1024];
    const ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) return false;
    stderr_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  unsigned short port_ = 0;
  std::string stderr_;
};

// A browser terminal's WebSocket: sends keys and control messages, collects
// the terminal output, and notes how the server closed.
class Client {
 public:
  Client(unsigned short port, const std::string& target = "/ws") : ws_(io_) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    Read();
  }

  // Each is false when the message could not be sent (the server closed).
  bool Send(std::string_view bytes) { return Write(bytes, true); }
  bool Resize(int cols, int rows) {
    return Write(R"({"type":"resize","cols":)" + std::to_string(cols) + R"(,"rows":)" + std::to_string(rows) + "}",
                 false);
  }
  bool Ack(std::size_t n) { return Write(R"({"type":"ack","bytes":)" + std::to_string(n) + "}", false); }
  bool Control(const nlohmann::json& message) { return Write(message.dump(), false); }

  // Runs until the output holds `text` (or the bound), acknowledging what
  // arrives as a page does.
  void AckUntil(std::string_view text) {
    const auto deadline = Clock::now() + kLimit;
    while (!WaitFor(text, 100ms) && Clock::now() < deadline) {
      Ack(out_.size() - acked_);
      acked_ = out_.size();
    }
  }

  // Runs until a text message has come (or the connection ends); the
  // first such message, null when none came.
  nlohmann::json WaitText() {
    RunUntil([&] { return !text_.empty() || ended_; }, kLimit);
    return text_.empty() ? nlohmann::json() : nlohmann::json::parse(text_.front(), nullptr, false);
  }

  // Runs until the output holds `text`, the connection ends, or `limit`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit = kLimit) {
    RunUntil([&] { return out_.find(text) != std::string::npos; }, limit);
    return out_.find(text) != std::string::npos;
  }
  // Runs until the server has closed; false if it does not within the bound.
  bool WaitClosed() {
    RunUntil([&] { return ended_; }, kLimit);
    return ended_;
  }
  // The close frame's code and reason (code 0: ended without one).
  const websocket::close_reason& CloseReason() const { return reason_; }
  bool Ended() const { return ended_; }
  const std::string& Output() const { return out_; }

  // A proper close handshake.
  void Close() {
    bool done = false;
    ws_.async_close(websocket::close_code::normal, [&](error_code) { done = true; });
    RunUntil([&] { return done; }, kLimit);
  }
  // The connection dropped without a word.
  void Drop() { ws_.next_layer().close(); }

 private:
  void Read() {
    ws_.async_read(buf_, [this](error_code ec, std::size_t) {
      if (ec) {
        ended_ = true;
        reason_ = ws_.reason();
        return;
      }
      if (ws_.got_binary()) {
        out_ += beast::buffers_to_string(buf_.data());
      } else {
        text_.push_back(beast::buffers_to_string(buf_.data()));
      }
      buf_.clear();
      Read();
    });
  }

  bool Write(std::string_view data, bool binary) {
    bool done = false;
    error_code err;
    ws_.binary(binary);
    ws_.async_write(asio::buffer(data), [&](error_code ec, std::size_t) {
      err = ec;
      done = true;
    });
    RunUntil([&] { return done; }, kLimit);
    return done && !err;
  }

  template <class Pred>
  void RunUntil(Pred done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline) {
      if (io_.stopped()) io_.restart();
      // Nothing left to run: the connection has ended and nothing waits.
      if (io_.run_one_until(deadline) == 0 && io_.stopped()) return;
    }
  }

  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  std::string out_;
  std::vector<std::string> text_;
  std::size_t acked_ = 0;  // output acknowledged so far
  bool ended_ = false;
  websocket::close_reason reason_;
};

http::response<http::string_body> Get(unsigned short port, const std::string& target,
                                      std::vector<std::pair<std::string, std::string>> fields = {}) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  const timeval tv{15, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : fields) req.set(k, v);
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return res;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The process id the command announced as "pid=N".
pid_t AnnouncedPid(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(pid=(\d+))"))) return -1;
  return static_cast<pid_t>(std::stoi(m[1]));
}

bool Gone(pid_t pid) {
  const auto deadline = Clock::now() + kLimit;
  while (Clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

const std::vector<std::string> kSh = {"/bin/sh", "-c"};

std::vector<std::string> Cmd(std::vector<std::string> opts, const std::string& script,
                             std::vector<std::string> extra = {}) {
  opts.insert(opts.end(), kSh.begin(), kSh.end());
  opts.push_back(script);
  opts.insert(opts.end(), extra.begin(), extra.end());
  return opts;
}

TEST(TtydTest, OneLoopbackListenerOfAProcessNamedTtyd) {
  Ttyd t(Cmd({"-i", "lo", "-p", "0", "-W", "-a", "-w", "/nonexistent", "-m", "4"},
             "echo sockets=$(ls -l /proc/$$/fd | grep -c socket:); echo ready; exec sleep 1000"));
  Client c(t.Port());
  ASSERT_TRUE(c.Resize(80, 24));
  ASSERT_TRUE(c.WaitFor("ready")) << c.Output();
  // The command inherits none of ttyd's sockets.
  EXPECT_THAT(c.Output(), HasSubstr("sockets=0"));

  const std::string proc = "/proc/" + std::to_string(t.Pid());
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/exe").filename(), "ttyd");
  std::set<std::string> inodes;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::istringstream table(Slurp("/proc/net/tcp"));
  std::vector<std::string> listening;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() > 9 && f[3] == "0A" && inodes.count(f[9])) listening.push_back(f[1]);
  }
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", t.Port());
  EXPECT_EQ(listening, std::vector<std::string>{want});
}

TEST(TtydTest, ArgParametersReachTheCommandInOrderWithA) {
  const std::string target = "/ws?arg=one&other=x&arg=two%20words&arg=%E4%B8%AD%E6%96%87&arg=";
  // A value in ttyd's own environment must not pass for a page argument.
  ::setenv("TTYD_ARG5", "inherited", 1);
  struct Case {
    std::vector<std::string> opts;
    std::string want;
  } cases[] = {
      {{"-a"}, "args:<fixed><one><two words><中文><>. env:<><><><><><>."},
      {{"-a", "-E"}, "args:<fixed>. env:<4><one><two words><中文><><>."},
      {{}, "args:<fixed>. env:<><><><><><>."},
  };
  for (const auto& c : cases) {
    Ttyd t(Cmd(c.opts,
               R"(printf "args:"; printf "<%s>" "$@"; )"
               R"(echo ". env:<$TTYD_ARGC><$TTYD_ARG1><$TTYD_ARG2><$TTYD_ARG3><$TTYD_ARG4><$TTYD_ARG5>.")",
               {"sh", "fixed"}));
    Client cl(t.Port(), target);
    ASSERT_TRUE(cl.Resize(80, 24));
    EXPECT_TRUE(cl.WaitFor(c.want)) << cl.Output();
  }
}

TEST(TtydTest, TypingReachesTheTerminalOnlyWithWAndResizesAlways) {
  // The shell reports the first size, then the size after the resize, and
  // ends; the terminal itself echoes what reached it.
  const std::string script = R"sh(trap 'echo "size=$(stty size)"; exit 0' WINCH; echo "size=$(stty size)"; )sh"
                             R"sh(echo ready; while :; do sleep 0.05; done)sh";
  for (const bool writable : {true, false}) {
    Ttyd t(Cmd(writable ? std::vector<std::string>{"-W"} : std::vector<std::string>{}, script));
    Client c(t.Port());
    ASSERT_TRUE(c.Resize(120, 40));
    ASSERT_TRUE(c.WaitFor("ready")) << c.Output();
    EXPECT_THAT(c.Output(), HasSubstr("size=40 120"));
    ASSERT_TRUE(c.Send("typed-text\r"));
    ASSERT_TRUE(c.Resize(77, 33));
    ASSERT_TRUE(c.WaitFor("size=33 77")) << c.Output();
    ASSERT_TRUE(c.WaitClosed());
    if (writable) {
      EXPECT_THAT(c.Output(), HasSubstr("typed-text"));
    } else {
      EXPECT_THAT(c.Output(), Not(HasSubstr("typed-text")));
    }
  }
}

TEST(TtydTest, Utf8PassesBothWays) {
  Ttyd t(Cmd({"-W"}, "stty -echo; echo ready; exec cat"));
  Client c(t.Port());
  ASSERT_TRUE(c.Resize(80, 24));
  ASSERT_TRUE(c.WaitFor("ready"));
  ASSERT_TRUE(c.Send("中文 ✓ ｱ "));
  // A character split over two messages arrives whole.
  const std::string split = "界";
  ASSERT_TRUE(c.Send(split.substr(0, 1)));
  ASSERT_TRUE(c.Send(split.substr(1) + "\r"));
  EXPECT_TRUE(c.WaitFor("中文 ✓ ｱ 界\r\n")) << c.Output();
}

TEST(TtydTest, EnvironmentAndWorkingDirectory) {
  const auto tmp = std::filesystem::temp_directory_path() / ("ttyd-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  ::setenv("TTYD_TEST_VAR", "inherited", 1);
  ::setenv("TERM", "dumb", 1);
  struct Case {
    std::vector<std::string> opts;
    std::string cwd;
  } cases[] = {
      {{"-w", "/nonexistent"}, "/"},
      {{"-w", tmp.string()}, tmp.string()},
      {{}, std::filesystem::current_path().string()},
  };
  for (const auto& c : cases) {
    Ttyd t(Cmd(c.opts, R"sh(echo "cwd=$(pwd) term=$TERM var=$TTYD_TEST_VAR.")sh"));
    Client cl(t.Port());
    ASSERT_TRUE(cl.Resize(200, 24));
    EXPECT_TRUE(cl.WaitFor("cwd=" + c.cwd + " term=xterm-256color var=inherited.")) << cl.Output();
  }
  std::filesystem::remove_all(tmp);
}

TEST(TtydTest, TheCommandGoesWithTheBrowser) {
  struct Case {
    std::string name, script;
    bool drop;  // the TCP connection vanishes instead of a WebSocket close
    std::vector<std::string> opts;
  } cases[] = {
      {"closed", "echo pid=$$; exec sleep 1000", false, {}},
      {"dropped", "echo pid=$$; exec sleep 1000", true, {}},
      // SIGHUP is ignored: SIGKILL follows.
      {"stubborn", "trap '' HUP; echo pid=$$; while :; do sleep 1; done", false, {}},
      // A page that closes on purpose is not waited for.
      {"closed while drops are waited for", "echo pid=$$; exec sleep 1000", false, {"-R", "60"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> opts = c.opts;
    opts.push_back("-W");
    Ttyd t(Cmd(opts, c.script));
    Client cl(t.Port());
    ASSERT_TRUE(cl.Resize(80, 24));
    ASSERT_TRUE(cl.WaitFor("\n")) << c.name;
    const pid_t pid = AnnouncedPid(cl.Output());
    ASSERT_GT(pid, 0) << c.name << ": " << cl.Output();
    ASSERT_EQ(::kill(pid, 0), 0) << c.name;
    if (c.drop) {
      cl.Drop();
    } else {
      cl.Close();
    }
    EXPECT_TRUE(Gone(pid)) << c.name;
  }
}

TEST(TtydTest, TheConnectionEndsWithTheCommand) {
  struct Case {
    std::string script, want;
  } cases[] = {
      {"echo bye", "bye\r\n\r\n[process exited with code 0]\r\n"},
      {"exit 3", "[process exited with code 3]"},
      {"kill -9 $$", "[process killed by signal 9]"},
      // A descendant that keeps the terminal open does not hold the
      // connection.
      {"sleep 60 & echo bye", "bye\r\n\r\n[process exited with code 0]"},
  };
  for (const auto& c : cases) {
    Ttyd t(Cmd({}, c.script));
    Client cl(t.Port());
    ASSERT_TRUE(cl.Resize(80, 24));
    ASSERT_TRUE(cl.WaitClosed()) << c.script;
    EXPECT_THAT(cl.Output(), HasSubstr(c.want)) << c.script;
    EXPECT_EQ(cl.CloseReason().code, websocket::close_code::normal) << c.script;
    EXPECT_EQ(cl.CloseReason().reason, "process exited") << c.script;
  }
}

TEST(TtydTest, ACommandThatCannotStartIsReported) {
  Ttyd t({"/nonexistent/program", "x"});
  Client c(t.Port());
  ASSERT_TRUE(c.Resize(80, 24));
  ASSERT_TRUE(c.WaitClosed());
  EXPECT_THAT(c.Output(), HasSubstr("ttyd: cannot start the command: /nonexistent/program: no such file or directory"));
  EXPECT_EQ(c.CloseReason().code, websocket::close_code::internal_error);
}

TEST(TtydTest, ClientsBeyondTheLimitAreRefused) {
  Ttyd t(Cmd({"-m", "1"}, "echo ready; exec sleep 1000"));
  auto first = std::make_unique<Client>(t.Port());
  first->Resize(80, 24);
  ASSERT_TRUE(first->WaitFor("ready"));

  Client second(t.Port());
  second.Resize(80, 24);
  ASSERT_TRUE(second.WaitClosed());
  EXPECT_EQ(second.CloseReason().code, websocket::close_code::try_again_later);
  EXPECT_EQ(second.CloseReason().reason, "too many clients (at most 1 at once)");

  // The place frees once the first terminal has ended.
  first->Close();
  first.reset();
  const auto deadline = Clock::now() + kLimit;
  bool served = false;
  while (!served && Clock::now() < deadline) {
    Client next(t.Port());
    served = next.Resize(80, 24) && next.WaitFor("ready", 2s);
  }
  EXPECT_TRUE(served);
}

TEST(TtydTest, OutputWaitsForTheBrowserToCatchUp) {
  constexpr std::size_t kTotal = 3'000'000;
  constexpr std::size_t kWindow = 512 << 10;
  Ttyd t(Cmd({}, "head -c " + std::to_string(kTotal) + " /dev/zero | tr '\\0' x; echo; echo done"));
  Client c(t.Port());
  ASSERT_TRUE(c.Resize(80, 24));
  // Without acknowledgements the output stops near the window.
  EXPECT_FALSE(c.WaitFor("done", 2s));
  EXPECT_GE(c.Output().size(), kWindow);
  EXPECT_LT(c.Output().size(), kWindow + (64 << 10));
  c.AckUntil("done");
  EXPECT_THAT(c.Output(), HasSubstr("done"));
  EXPECT_EQ(std::count(c.Output().begin(), c.Output().end(), 'x'), static_cast<long>(kTotal));
}

// A process's nice value and its session group's ("/autogroup-7 nice 0").
std::pair<int, std::string> Priority(pid_t pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 0; i < 17; ++i) rest >> field;  // the 17th after the name is the nice value
  std::string group = Slurp("/proc/" + std::to_string(pid) + "/autogroup");
  group = group.substr(group.find(" nice ") + 6);
  return {std::stoi(field), group.substr(0, group.find('\n'))};
}

TEST(TtydTest, AFloodingTerminalYieldsTheProcessorToOthersUntilItCalms) {
  // The command and a process below it in a session of its own, as `script`
  // starts its shell.
  const std::string flood = "head -c 4000000 /dev/zero | tr '\\0' x; echo; ";
  Ttyd t(Cmd({"-W"}, "echo pid=$$; setsid sh -c 'echo kid=$$.; exec sleep 1000' & read go; " + flood +
                         "echo alone; read go; " + flood + "echo flooded; read go; echo calm; sleep 1000"));
  // The processes in sessions of their own outlive ttyd; they go here.
  struct Kids {
    std::vector<pid_t> pids;
    ~Kids() {
      for (const pid_t p : pids) ::kill(p, SIGKILL);
    }
  } kids;
  const auto kid_of = [&](const Client& cl) {
    std::smatch m;
    if (!std::regex_search(cl.Output(), m, std::regex(R"(kid=(\d+)\.)"))) return -1;
    kids.pids.push_back(std::stoi(m[1]));
    return kids.pids.back();
  };
  Client c(t.Port());
  ASSERT_TRUE(c.Resize(80, 24));
  ASSERT_TRUE(c.WaitFor("."));
  const pid_t pid = AnnouncedPid(c.Output());
  const pid_t kid = kid_of(c);
  ASSERT_GT(kid, 0) << c.Output();
  const auto both = [&] { return std::vector{Priority(pid), Priority(kid)}; };
  using P = std::pair<int, std::string>;
  const std::vector<P> normal{{0, "0"}, {0, "0"}}, lowest{{19, "19"}, {19, "19"}};
  ASSERT_EQ(both(), normal);

  // Alone it has nobody to yield to.
  ASSERT_TRUE(c.Send("\r"));
  c.AckUntil("alone");
  EXPECT_EQ(both(), normal);

  Client other(t.Port());
  ASSERT_TRUE(other.Resize(80, 24));
  ASSERT_TRUE(other.WaitFor("."));
  ASSERT_GT(kid_of(other), 0) << other.Output();
  ASSERT_TRUE(c.Send("\r"));
  c.AckUntil("flooded");
  EXPECT_EQ(both(), lowest);

  // Typing after the output has been quiet for two windows gives the
  // priority back.
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(c.Send("\r"));
  ASSERT_TRUE(c.WaitFor("calm"));
  EXPECT_EQ(both(), normal);
}

TEST(TtydTest, ThePageAndItsFilesAtRelativeAddresses) {
  Ttyd t(Cmd({}, "true"));
  const auto page = Get(t.Port(), "/?arg=cookie&arg=window");
  ASSERT_EQ(page.result_int(), 200);
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");

  // Every address in the page is relative, so a proxy may put the page
  // under any prefix; each one is served with its type.
  const std::regex ref(R"re((?:src|href)="([^"]*)")re");
  std::set<std::string> refs;
  for (std::sregex_iterator it(page.body().begin(), page.body().end(), ref), end; it != end; ++it) {
    refs.insert((*it)[1]);
  }
  EXPECT_THAT(refs, ::testing::IsSupersetOf({"xterm.js", "xterm.css", "addon-fit.js", "terminal.js"}));
  for (const auto& r : refs) {
    if (r.starts_with("data:")) continue;
    EXPECT_FALSE(r.starts_with("/") || r.find(':') != std::string::npos) << r;
    const auto res = Get(t.Port(), "/" + r);
    EXPECT_EQ(res.result_int(), 200) << r;
    EXPECT_FALSE(res.body().empty()) << r;
    const std::string type(res[http::field::content_type]);
    EXPECT_TRUE(type.starts_with(r.ends_with(".js") ? "text/javascript" : "text/css")) << r << ": " << type;
  }

  // The library is served as npm installed it.
  const std::string lib = Slurp(XTERM_JS);
  const auto plain = Get(t.Port(), "/xterm.js");
  EXPECT_EQ(plain.body(), lib);
  const auto gz = Get(t.Port(), "/xterm.js", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(gz[http::field::content_encoding], "gzip");
  EXPECT_LT(gz.body().size(), lib.size() / 2);
  const auto again = Get(t.Port(), "/xterm.js", {{"If-None-Match", std::string(plain[http::field::etag])}});
  EXPECT_EQ(again.result_int(), 304);
  EXPECT_TRUE(again.body().empty());

  EXPECT_EQ(Get(t.Port(), "/nosuch.js").result_int(), 404);
  EXPECT_EQ(Get(t.Port(), "/ws").result_int(), 400);  // not an upgrade
}

}  // namespace

// A terminal started for a page with `arg` A under -R, and the attachment
// message it got.
struct Dropped {
  std::unique_ptr<Client> page;
  nlohmann::json attached;
  pid_t pid = -1;
};

Dropped StartAndDrop(const Ttyd& t, const std::string& marker) {
  Dropped d{std::make_unique<Client>(t.Port(), "/ws?arg=A")};
  d.page->Resize(80, 24);
  d.attached = d.page->WaitText();
  d.page->WaitFor(marker);
  d.pid = AnnouncedPid(d.page->Output());
  d.page->Drop();
  return d;
}

nlohmann::json Reattach(const nlohmann::json& attached, std::uint64_t received, std::string secret = "") {
  return {{"type", "reattach"},
          {"id", attached.value("id", "")},
          {"secret", secret.empty() ? attached.value("secret", "") : secret},
          {"received", received}};
}

TEST(TtydTest, APageComesBackToItsTerminalAfterADrop) {
  const std::string flag = std::filesystem::temp_directory_path() / ("ttyd-away-" + std::to_string(::getpid()));
  std::filesystem::remove(flag);
  Ttyd t(Cmd({"-W", "-a", "-R", "60"},
             "echo pid=$$ ready; while [ ! -e " + flag + " ]; do sleep 0.05; done; echo printed-while-away; "
             "while read l; do echo got-$l; done"));
  Dropped d = StartAndDrop(t, "ready");
  ASSERT_EQ(d.attached.value("type", ""), "attached") << d.attached;
  EXPECT_EQ(d.attached.value("grace", 0), 60);
  EXPECT_EQ(d.attached.value("secret", "").size(), 64u);
  ASSERT_GT(d.pid, 0);
  std::ofstream(flag).put('\n');

  // Neither a guessed secret nor the secret from a page with other
  // parameters takes the terminal.
  struct Refused {
    std::string name, target, secret;
  } refused[] = {
      {"wrong secret", "/ws?arg=A", std::string(64, '0')},
      {"other page", "/ws?arg=B", ""},
  };
  for (const auto& r : refused) {
    Client intruder(t.Port(), r.target);
    intruder.Control(Reattach(d.attached, 0, r.secret));
    ASSERT_TRUE(intruder.WaitClosed()) << r.name;
    EXPECT_EQ(intruder.CloseReason().code, websocket::close_code::policy_error) << r.name;
    EXPECT_EQ(intruder.CloseReason().reason, "no such terminal") << r.name;
    EXPECT_EQ(intruder.Output(), "") << r.name;
  }

  // The page comes back from where it was: the output printed meanwhile
  // follows, and typing reaches the same command.
  Client back(t.Port(), "/ws?arg=A");
  back.Control(Reattach(d.attached, d.page->Output().size()));
  const auto again = back.WaitText();
  EXPECT_EQ(again.value("id", ""), d.attached.value("id", ""));
  EXPECT_EQ(again.value("position", 0u), d.page->Output().size());
  EXPECT_EQ(again.value("missed", 1u), 0u);
  ASSERT_TRUE(back.WaitFor("printed-while-away")) << back.Output();
  EXPECT_THAT(back.Output(), Not(HasSubstr("ready")));
  back.Send("two\r");
  EXPECT_TRUE(back.WaitFor("got-two")) << back.Output();
  EXPECT_EQ(::kill(d.pid, 0), 0);

  // A second connection with the secret takes over from one that may be
  // dead without ttyd knowing yet.
  Client other(t.Port(), "/ws?arg=A");
  other.Control(Reattach(d.attached, 0));
  EXPECT_TRUE(other.WaitFor("got-two")) << other.Output();
  EXPECT_TRUE(back.WaitClosed());
  other.Send("three\r");
  EXPECT_TRUE(other.WaitFor("got-three")) << other.Output();

  other.Close();
  EXPECT_TRUE(Gone(d.pid));
  std::filesystem::remove(flag);
}

TEST(TtydTest, ATerminalLeftAloneEndsAfterTheGrace) {
  Ttyd t(Cmd({"-W", "-a", "-R", "1"}, "echo pid=$$ ready; exec sleep 1000"));
  Dropped d = StartAndDrop(t, "ready");
  ASSERT_GT(d.pid, 0);
  EXPECT_TRUE(Gone(d.pid));
  Client late(t.Port(), "/ws?arg=A");
  late.Control(Reattach(d.attached, d.page->Output().size()));
  ASSERT_TRUE(late.WaitClosed());
  EXPECT_EQ(late.CloseReason().reason, "no such terminal");
}

TEST(TtydTest, APageAwayTooLongGetsTheLatestOutputAndHowMuchItMissed) {
  constexpr std::size_t kTotal = 3'000'000;
  Ttyd t(Cmd({"-a", "-R", "60"}, "echo pid=$$ ready; sleep 0.5; head -c " + std::to_string(kTotal) +
                                     " /dev/zero | tr '\\0' x; echo; echo the-end; exec sleep 1000"));
  Dropped d = StartAndDrop(t, "ready");
  // Away while the command prints far more than is kept.
  std::this_thread::sleep_for(2s);
  Client back(t.Port(), "/ws?arg=A");
  back.Control(Reattach(d.attached, d.page->Output().size()));
  const auto again = back.WaitText();
  const std::uint64_t missed = again.value("missed", 0u), position = again.value("position", 0u);
  EXPECT_GT(missed, 0u);
  EXPECT_EQ(position, d.page->Output().size() + missed);
  back.AckUntil("the-end");
  ASSERT_THAT(back.Output(), HasSubstr("the-end"));
  // Everything the command printed, counted once: what the page had, what
  // it was told it missed, and what came after.
  const auto xs = [](const std::string& out) { return std::size_t(std::count(out.begin(), out.end(), 'x')); };
  EXPECT_EQ(xs(d.page->Output()) + missed + xs(back.Output()), kTotal);
}
