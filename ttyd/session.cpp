// The terminal protocol between the page and ttyd, over one WebSocket at
// "ws" beside the page (the page's query string goes with it, so that -a
// finds the `arg` parameters):
//
//   Binary frames carry terminal bytes: from the browser the keys typed
//   (UTF-8), to the browser the command's output as it comes.
//   Text frames carry one JSON object of control, from the browser only:
//     {"type":"resize","cols":C,"rows":R}  the terminal's size in cells
//     {"type":"ack","bytes":N}             N output bytes have been rendered
//   Other text frames are ignored.
//
// The command starts when the first message arrives: a resize gives the
// terminal its first size (80x24 otherwise). Without -W typed bytes are
// dropped; resizes still apply.
//
// Flow: ttyd stops reading the command's output while more than
// kOutputWindow bytes are unacknowledged, so a command that prints without
// pause is slowed to what the browser can draw; typed bytes wait in a queue
// of at most kMaxInputQueue bytes before the WebSocket is no longer read.
//
// End: when the command ends, its remaining output, then a line
// "[process exited with code N]" (or "[process killed by signal N]") are
// sent and the WebSocket is closed (1000, "process exited"). When the
// browser goes, the command gets SIGHUP and, if it is still there after
// kKillGrace, SIGKILL. A connection beyond -m is closed at once with 1013
// and "too many clients (at most N at once)"; one whose command cannot be
// started gets the reason as text and a close with 1011.
#include "net/asio.h"

#include "ttyd/session.h"

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <limits>
#include <optional>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "ozk/format.h"
#include "ttyd/pty.h"

namespace ttyd {
namespace {

namespace asio = net::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using net::error_code;

constexpr std::size_t kReadChunk = 16 << 10;
constexpr std::size_t kOutputWindow = 512 << 10;
constexpr std::size_t kMaxInputQueue = 1 << 20;
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr auto kKillGrace = std::chrono::seconds(3);
// Output still arriving after the command has ended, from descendants that
// keep the terminal open, is read for this long.
constexpr auto kDrainGrace = std::chrono::milliseconds(500);

auto Await(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Wakes the one coroutine that waits for a change of the session's state.
// Waiters check their condition in a loop, so a spurious wake is harmless.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& ex) : timer_(ex) {}
  asio::awaitable<void> Wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    co_await timer_.async_wait(Await(ec));
  }
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

std::string ExitText(int status) {
  if (WIFEXITED(status)) return ozk::Sprintf("[process exited with code %d]", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return ozk::Sprintf("[process killed by signal %d]", WTERMSIG(status));
  return "[process ended]";
}

struct Control {
  std::optional<WindowSize> size;
  std::size_t acked = 0;
};

// A control message; anything malformed reads as an empty one.
Control ParseControl(std::string_view text) {
  Control c;
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return c;
  const auto type = j.value("type", std::string());
  constexpr auto kMax = std::numeric_limits<unsigned short>::max();
  if (type == "resize") {
    const auto cols = j.value("cols", 0L), rows = j.value("rows", 0L);
    if (cols > 0 && rows > 0 && cols <= kMax && rows <= kMax) {
      c.size = WindowSize{static_cast<unsigned short>(rows), static_cast<unsigned short>(cols)};
    }
  } else if (type == "ack") {
    const auto n = j.value("bytes", 0L);
    if (n > 0) c.acked = static_cast<std::size_t>(n);
  }
  return c;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Service> service, net::Stream stream, std::vector<std::string> args)
      : service_(std::move(service)),
        ex_(stream.get_executor()),
        ws_(std::move(stream)),
        args_(std::move(args)),
        master_(ex_),
        pidfd_(ex_),
        output_wake_(ex_),
        input_wake_(ex_),
        reader_wake_(ex_),
        kill_timer_(ex_),
        drain_timer_(ex_) {}

  ~Session() {
    if (counted_) --service_->clients;
  }

  asio::awaitable<void> Run(http::request<http::empty_body> upgrade);

 private:
  // Starts the command; false when it could not be started (the browser
  // has been told).
  asio::awaitable<bool> Start(WindowSize size);
  asio::awaitable<void> ReadBrowser();
  asio::awaitable<void> WriteInput();
  asio::awaitable<void> Output();
  void OnChildEnded(error_code ec);
  void ClientGone();
  void CloseTerminal();
  void Signal(int sig);

  std::shared_ptr<Service> service_;
  asio::any_io_executor ex_;
  websocket::stream<net::Stream> ws_;
  std::vector<std::string> args_;
  bool counted_ = false;

  asio::posix::stream_descriptor master_, pidfd_;
  pid_t pid_ = -1;
  std::optional<int> status_;  // the wait status once the command has ended

  bool client_gone_ = false;
  bool output_done_ = false;
  bool stop_output_ = false;
  std::size_t unacked_ = 0;
  std::string input_;  // typed bytes not yet written to the terminal

  Wakeup output_wake_, input_wake_, reader_wake_;
  asio::steady_timer kill_timer_, drain_timer_;
};

asio::awaitable<void> Session::Run(http::request<http::empty_body> upgrade) {
  error_code ec;
  ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), std::chrono::seconds(60), true});
  ws_.read_message_max(kMaxMessage);
  co_await ws_.async_accept(upgrade, Await(ec));
  if (ec) co_return;

  const int max = service_->options.max_clients;
  if (max > 0 && service_->clients >= max) {
    const auto reason = ozk::Sprintf("too many clients (at most %d at once)", max);
    co_await ws_.async_close(websocket::close_reason(websocket::close_code::try_again_later, reason), Await(ec));
    co_return;
  }
  ++service_->clients;
  counted_ = true;

  beast::flat_buffer first;
  co_await ws_.async_read(first, Await(ec));
  if (ec) co_return;
  WindowSize size;
  if (ws_.got_text()) {
    if (auto c = ParseControl(beast::buffers_to_string(first.data())); c.size) size = *c.size;
  } else if (service_->options.writable) {
    input_ = beast::buffers_to_string(first.data());
  }
  if (!co_await Start(size)) co_return;
  co_await ReadBrowser();
  ClientGone();
}

asio::awaitable<bool> Session::Start(WindowSize size) {
  const auto& o = service_->options;
  SpawnRequest req{o.command, service_->env, UsableDirectory(o.cwd), size};
  if (o.env_args) {
    AddArgEnvironment(req.env, args_);
  } else {
    req.argv.insert(req.argv.end(), args_.begin(), args_.end());
  }
  PtyProcess p;
  std::string failure;
  try {
    p = SpawnInPty(req);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  error_code ec;
  if (!failure.empty()) {
    const std::string text = "ttyd: cannot start the command: " + failure + "\r\n";
    ws_.binary(true);
    co_await ws_.async_write(asio::buffer(text), Await(ec));
    if (!ec) {
      co_await ws_.async_close(websocket::close_reason(websocket::close_code::internal_error, "cannot start the command"),
                               Await(ec));
    }
    co_return false;
  }
  pid_ = p.pid;
  master_.assign(p.master.release());
  // The wait is queued before the loop runs again: the descriptor's
  // readiness is reported once, when it is added to the reactor.
  pidfd_.assign(p.pidfd.release());
  pidfd_.async_wait(asio::posix::descriptor_base::wait_read,
                    [self = shared_from_this()](error_code ec) { self->OnChildEnded(ec); });

  auto self = shared_from_this();
  asio::co_spawn(ex_, [self]() { return self->Output(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->WriteInput(); }, asio::detached);
  if (!input_.empty()) input_wake_.Notify();
  co_return true;
}

asio::awaitable<void> Session::ReadBrowser() {
  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    error_code ec;
    co_await ws_.async_read(buf, Await(ec));
    if (ec) co_return;
    if (ws_.got_text()) {
      const auto c = ParseControl(beast::buffers_to_string(buf.data()));
      if (c.size && master_.is_open()) {
        try {
          SetWindowSize(master_.native_handle(), *c.size);
        } catch (const std::exception&) {
          // The terminal is being torn down; its size no longer matters.
        }
      }
      if (c.acked > 0) {
        unacked_ -= std::min(unacked_, c.acked);
        output_wake_.Notify();
      }
      continue;
    }
    if (!service_->options.writable || !master_.is_open()) continue;
    input_ += beast::buffers_to_string(buf.data());
    input_wake_.Notify();
    while (input_.size() > kMaxInputQueue && master_.is_open()) co_await reader_wake_.Wait();
  }
}

asio::awaitable<void> Session::WriteInput() {
  std::string chunk;
  for (;;) {
    while (input_.empty() && master_.is_open()) co_await input_wake_.Wait();
    if (!master_.is_open()) co_return;
    chunk.clear();
    chunk.swap(input_);
    reader_wake_.Notify();
    error_code ec;
    co_await asio::async_write(master_, asio::buffer(chunk), Await(ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> Session::Output() {
  std::array<char, kReadChunk> buf;
  for (;;) {
    while (unacked_ >= kOutputWindow && !stop_output_ && !client_gone_) co_await output_wake_.Wait();
    if (stop_output_ || client_gone_) break;
    error_code ec;
    // EIO here means that every holder of the terminal has closed it.
    const std::size_t n = co_await master_.async_read_some(asio::buffer(buf), Await(ec));
    if (ec) break;
    ws_.binary(true);
    co_await ws_.async_write(asio::buffer(buf.data(), n), Await(ec));
    if (ec) break;
    unacked_ += n;
  }
  output_done_ = true;
  CloseTerminal();
  while (!status_ && !client_gone_) co_await output_wake_.Wait();
  if (client_gone_) co_return;

  error_code ec;
  const std::string note = "\r\n" + ExitText(*status_) + "\r\n";
  ws_.binary(true);
  co_await ws_.async_write(asio::buffer(note), Await(ec));
  if (ec) co_return;
  co_await ws_.async_close(websocket::close_reason(websocket::close_code::normal, "process exited"), Await(ec));
}

void Session::OnChildEnded(error_code ec) {
  if (ec) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return;
  }
  status_ = status;
  kill_timer_.cancel();
  output_wake_.Notify();
  if (output_done_) return;
  drain_timer_.expires_after(kDrainGrace);
  drain_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->output_done_) return;
    self->stop_output_ = true;
    error_code ignored;
    self->master_.cancel(ignored);
    self->output_wake_.Notify();
  });
}

void Session::ClientGone() {
  client_gone_ = true;
  output_wake_.Notify();
  if (pid_ > 0 && !status_) {
    Signal(SIGHUP);
    kill_timer_.expires_after(kKillGrace);
    kill_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && !self->status_) self->Signal(SIGKILL);
    });
  }
  CloseTerminal();
}

void Session::CloseTerminal() {
  if (master_.is_open()) {
    error_code ignored;
    master_.close(ignored);
  }
  input_wake_.Notify();
  reader_wake_.Notify();
}

void Session::Signal(int sig) {
  if (pidfd_.is_open()) SignalProcess(pidfd_.native_handle(), sig);
}

}  // namespace

Service::Service(Options o) : options(std::move(o)), env(TerminalEnvironment()) {}

void StartSession(std::shared_ptr<Service> service, net::Stream stream, http::request<http::empty_body> upgrade,
                  std::vector<std::string> args) {
  auto ex = stream.get_executor();
  auto session = std::make_shared<Session>(std::move(service), std::move(stream), std::move(args));
  asio::co_spawn(
      ex, [session, upgrade = std::move(upgrade)]() mutable { return session->Run(std::move(upgrade)); },
      asio::detached);
}

}  // namespace ttyd
