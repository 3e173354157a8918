// The terminal protocol between the page and ttyd, over one WebSocket at
// "ws" beside the page (the page's query string goes with it, so that -a
// finds the `arg` parameters):
//
//   Binary frames carry terminal bytes: from the browser the keys typed
//   (UTF-8), to the browser the command's output as it comes.
//   Text frames carry one JSON object of control. From the browser:
//     {"type":"resize","cols":C,"rows":R}  the terminal's size in cells
//     {"type":"ack","bytes":N}             N output bytes have been rendered
//     {"type":"reattach","id":I,"secret":S,"received":P}
//                                          (first message only) back after a
//                                          drop, having drawn P output bytes
//   To the browser, with -R only, first on every connection:
//     {"type":"attached","id":I,"secret":S,"grace":G,"position":P,"missed":M}
//       the terminal's id and secret for coming back within G seconds; the
//       output that follows starts at byte P of all the command printed, M
//       bytes before it being lost to this page.
//   Other text frames are ignored.
//
// The command starts when the first message arrives (other than a
// reattach): a resize gives the terminal its first size (80x24 otherwise).
// Without -W typed bytes are dropped; resizes still apply.
//
// Flow: ttyd stops reading the command's output while more than
// kOutputWindow bytes are unacknowledged, so a command that prints without
// pause is slowed to what the browser can draw; typed bytes wait in a queue
// of at most kMaxInputQueue bytes before the WebSocket is no longer read.
//
// Drops: with -R, a connection that breaks without a close frame leaves the
// command running for G seconds, its output read on and the latest of it
// kept. A connection whose first message names the terminal with its secret,
// sent from a page with the same `arg` parameters, takes the terminal over,
// from an older connection too; one with anything else is closed with 1008
// and "no such terminal".
//
// End: when the command ends, its remaining output, then a line
// "[process exited with code N]" (or "[process killed by signal N]") are
// sent and the WebSocket is closed (1000, "process exited"). When the
// browser goes (or, with -R, stays away), the command gets SIGHUP and, if it
// is still there after kKillGrace, SIGKILL. A connection beyond -m is closed
// after its first message with 1013 and "too many clients (at most N at
// once)"; one whose command cannot be started gets the reason as text and a
// close with 1011.
#include "net/asio.h"

#include "ttyd/session.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "ozk/assert.h"
#include "ozk/format.h"
#include "ttyd/output_log.h"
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
  struct Reattach {
    std::string id, secret;
    std::uint64_t received = 0;
  };
  std::optional<WindowSize> size;
  std::size_t acked = 0;
  std::optional<Reattach> reattach;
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
  } else if (type == "reattach") {
    const auto id = j.find("id"), secret = j.find("secret"), received = j.find("received");
    if (id != j.end() && id->is_string() && secret != j.end() && secret->is_string() && received != j.end() &&
        received->is_number_unsigned()) {
      c.reattach = Control::Reattach{id->get<std::string>(), secret->get<std::string>(),
                                     received->get<std::uint64_t>()};
    }
  }
  return c;
}

// One WebSocket connection of a terminal's page. A terminal has at most one
// at a time: a page that reattaches brings a new one.
struct Link {
  Link(net::Stream stream, const asio::any_io_executor& ex) : ws(std::move(stream)), send_wake(ex), read_wake(ex) {}

  websocket::stream<net::Stream> ws;
  std::uint64_t sent = 0;   // output position written to this connection
  std::uint64_t acked = 0;  // output position the page has drawn
  std::uint64_t missed = 0;  // output the page came back too late for
  Wakeup send_wake;         // for its writer: output, or the end
  Wakeup read_wake;         // for its reader: room in the input queue
};
using LinkRef = std::shared_ptr<Link>;

// Random bytes as hexadecimal.
std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  ozk::Assert(RAND_bytes(raw.data(), static_cast<int>(raw.size())) == 1, "ttyd: no random bytes");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : raw) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace

// A terminal: the command in its pseudo-terminal, the output it printed
// lately, and the page's connection while there is one.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Service> service, const asio::any_io_executor& ex, std::vector<std::string> args)
      : service_(std::move(service)),
        ex_(ex),
        args_(std::move(args)),
        id_(RandomHex(16)),
        secret_(RandomHex(32)),
        log_(kOutputWindow + kReadChunk),
        master_(ex_),
        pidfd_(ex_),
        pty_wake_(ex_),
        input_wake_(ex_),
        kill_timer_(ex_),
        drain_timer_(ex_),
        grace_timer_(ex_) {
    ++service_->clients;
  }

  ~Session() { --service_->clients; }

  // Starts the command for its first page and serves that page; the command
  // gets `input` first. Returns when the page's connection has ended.
  asio::awaitable<void> Begin(LinkRef link, WindowSize size, std::string input);

  // Whether a page with these `arg` parameters and this secret may take the
  // terminal over.
  bool Admits(const std::vector<std::string>& args, std::string_view secret) const {
    return args == args_ && secret.size() == secret_.size() &&
           CRYPTO_memcmp(secret.data(), secret_.data(), secret_.size()) == 0;
  }

  // Serves the terminal to a page that comes back with `link`, from output
  // position `received` (what it had drawn) on. An older connection, dead
  // but not yet noticed, is dropped.
  asio::awaitable<void> Reattach(LinkRef link, std::uint64_t received);

 private:
  // Starts the command; false when it could not be started (the browser
  // has been told).
  asio::awaitable<bool> Start(Link& link, WindowSize size);
  asio::awaitable<void> Serve(LinkRef link);
  asio::awaitable<void> ReadBrowser(LinkRef link);
  asio::awaitable<void> Send(LinkRef link);
  asio::awaitable<void> WriteInput();
  asio::awaitable<void> ReadOutput();
  void OnChildEnded(error_code ec);
  // The page's connection broke: the terminal waits for it to come back, for
  // --reconnect seconds.
  void Detach();
  // The terminal is no longer wanted: the command is told to go.
  void End();
  void CloseTerminal();
  void Signal(int sig);
  // Counts `n` output bytes (0: typed input) and lowers the command's
  // priority while it floods, or restores it. A flood yields to other
  // terminals only: alone it would just lose to the processes that carry
  // its output.
  void WatchFlood(std::size_t n) {
    flood_.Note(n, FloodWatch::Clock::now());
    // Once the command has ended its id may name another process; what it
    // left behind keeps the priority it has.
    if (status_) return;
    const bool lower = flood_.Flooding() && service_->clients > 1;
    if (lower == lowered_) return;
    lowered_ = lower;
    service_->priorities.Set(pid_, lower);
  }
  bool Throttled() const { return link_ && log_.End() - link_->acked >= kOutputWindow; }

  std::shared_ptr<Service> service_;
  asio::any_io_executor ex_;
  const std::vector<std::string> args_;
  const std::string id_, secret_;

  LinkRef link_;  // the page's connection; none while it is away
  OutputLog log_;
  std::string input_;  // typed bytes not yet written to the terminal
  FloodWatch flood_;
  bool lowered_ = false;  // the command's priority is lowered for a flood

  asio::posix::stream_descriptor master_, pidfd_;
  pid_t pid_ = -1;
  std::optional<int> status_;  // the wait status once the command has ended

  bool ended_ = false;  // End() has run
  bool output_done_ = false;
  bool stop_output_ = false;

  Wakeup pty_wake_, input_wake_;
  asio::steady_timer kill_timer_, drain_timer_, grace_timer_;
};

namespace {

// Serves one WebSocket connection: a new terminal, or a page coming back to
// one it had.
asio::awaitable<void> ServeConnection(std::shared_ptr<Service> service, LinkRef link,
                                      http::request<http::empty_body> upgrade, std::vector<std::string> args) {
  error_code ec;
  auto& ws = link->ws;
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), std::chrono::seconds(60), true});
  ws.read_message_max(kMaxMessage);
  // Each piece of output goes as one frame, not cut into small ones.
  ws.auto_fragment(false);
  co_await ws.async_accept(upgrade, Await(ec));
  if (ec) co_return;

  beast::flat_buffer first;
  co_await ws.async_read(first, Await(ec));
  if (ec) co_return;
  WindowSize size;
  std::string input;
  if (ws.got_text()) {
    const auto c = ParseControl(beast::buffers_to_string(first.data()));
    if (c.reattach) {
      const auto it = service->terminals.find(c.reattach->id);
      const auto session = it == service->terminals.end() ? nullptr : it->second.lock();
      if (!session || !session->Admits(args, c.reattach->secret)) {
        co_await ws.async_close(websocket::close_reason(websocket::close_code::policy_error, "no such terminal"),
                                Await(ec));
        co_return;
      }
      co_await session->Reattach(std::move(link), c.reattach->received);
      co_return;
    }
    if (c.size) size = *c.size;
  } else if (service->options.writable) {
    input = beast::buffers_to_string(first.data());
  }

  const int max = service->options.max_clients;
  if (max > 0 && service->clients >= max) {
    const auto reason = ozk::Sprintf("too many clients (at most %d at once)", max);
    co_await ws.async_close(websocket::close_reason(websocket::close_code::try_again_later, reason), Await(ec));
    co_return;
  }
  const auto session = std::make_shared<Session>(service, ws.get_executor(), std::move(args));
  co_await session->Begin(std::move(link), size, std::move(input));
}

}  // namespace

asio::awaitable<void> Session::Begin(LinkRef link, WindowSize size, std::string input) {
  input_ = std::move(input);
  const bool started = co_await Start(*link, size);
  if (!started) co_return;
  if (service_->options.reconnect > 0) service_->terminals.emplace(id_, weak_from_this());
  co_await Serve(std::move(link));
}

asio::awaitable<void> Session::Reattach(LinkRef link, std::uint64_t received) {
  if (const LinkRef old = std::exchange(link_, nullptr)) {
    old->send_wake.Notify();
    old->read_wake.Notify();
    old->ws.next_layer().close();
  }
  grace_timer_.cancel();
  // Only the latest output is kept; a page cannot claim more than there was.
  link->sent = link->acked = std::clamp(received, log_.Begin(), log_.End());
  link->missed = log_.Begin() - std::min(received, log_.Begin());
  co_await Serve(std::move(link));
}

asio::awaitable<bool> Session::Start(Link& link, WindowSize size) {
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
    link.ws.binary(true);
    co_await link.ws.async_write(asio::buffer(text), Await(ec));
    if (!ec) {
      co_await link.ws.async_close(
          websocket::close_reason(websocket::close_code::internal_error, "cannot start the command"), Await(ec));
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
  asio::co_spawn(ex_, [self]() { return self->ReadOutput(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->WriteInput(); }, asio::detached);
  if (!input_.empty()) input_wake_.Notify();
  co_return true;
}

asio::awaitable<void> Session::Serve(LinkRef link) {
  link_ = link;
  pty_wake_.Notify();
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self, link]() { return self->Send(link); }, asio::detached);
  co_await ReadBrowser(link);
}

asio::awaitable<void> Session::ReadBrowser(LinkRef link) {
  beast::flat_buffer buf;
  error_code ec;
  while (link_ == link) {
    buf.clear();
    co_await link->ws.async_read(buf, Await(ec));
    if (ec || link_ != link) break;
    if (link->ws.got_text()) {
      const auto c = ParseControl(beast::buffers_to_string(buf.data()));
      if (c.size && master_.is_open()) {
        try {
          SetWindowSize(master_.native_handle(), *c.size);
        } catch (const std::exception&) {
          // The terminal is being torn down; its size no longer matters.
        }
      }
      if (c.acked > 0) {
        // Never past what was sent: a page cannot open the window wider.
        link->acked = std::min(link->sent, link->acked + c.acked);
        pty_wake_.Notify();
      }
      continue;
    }
    if (!service_->options.writable || !master_.is_open()) continue;
    input_ += beast::buffers_to_string(buf.data());
    input_wake_.Notify();
    while (input_.size() > kMaxInputQueue && master_.is_open() && link_ == link) co_await link->read_wake.Wait();
  }
  if (link_ != link) co_return;  // another connection took over
  // A close frame is the page leaving on purpose (closed or navigated
  // away), even when the connection is gone before the close is answered;
  // anything else is the network.
  const bool left = ec == websocket::error::closed || link->ws.reason().code != websocket::close_code::none;
  if (left || service_->options.reconnect == 0) {
    End();
  } else {
    Detach();
  }
}

asio::awaitable<void> Session::Send(LinkRef link) {
  error_code ec;
  auto& ws = link->ws;
  const int grace = service_->options.reconnect;
  if (grace > 0) {
    // What a page needs to come back after a drop, where the output
    // resumes, and how much it missed meanwhile.
    const nlohmann::json hello = {{"type", "attached"}, {"id", id_},           {"secret", secret_},
                                  {"grace", grace},     {"position", link->sent}, {"missed", link->missed}};
    ws.text(true);
    co_await ws.async_write(asio::buffer(hello.dump()), Await(ec));
  }
  std::string chunk;
  while (!ec) {
    while (link_ == link && !ended_ && link->sent >= log_.End() && !(output_done_ && status_)) {
      co_await link->send_wake.Wait();
    }
    if (link_ != link || ended_) co_return;
    if (link->sent < log_.End()) {
      // A copy: the log may grow into the same piece while this is written.
      // Counted as sent before the write ends: the page may acknowledge
      // the bytes before this coroutine runs again.
      chunk.assign(log_.From(link->sent));
      link->sent += chunk.size();
      ws.binary(true);
      co_await ws.async_write(asio::buffer(chunk), Await(ec));
      continue;
    }
    // All output is out and the command has ended.
    const std::string note = "\r\n" + ExitText(*status_) + "\r\n";
    ws.binary(true);
    co_await ws.async_write(asio::buffer(note), Await(ec));
    if (ec) break;
    co_await ws.async_close(websocket::close_reason(websocket::close_code::normal, "process exited"), Await(ec));
    End();
    co_return;
  }
  // The reader notices the broken connection too; closing it makes sure.
  if (link_ == link) ws.next_layer().close();
}

asio::awaitable<void> Session::WriteInput() {
  std::string chunk;
  for (;;) {
    while (input_.empty() && master_.is_open()) co_await input_wake_.Wait();
    if (!master_.is_open()) co_return;
    chunk.clear();
    chunk.swap(input_);
    WatchFlood(0);  // typing after a flood has calmed gets its priority back at once
    if (link_) link_->read_wake.Notify();
    error_code ec;
    co_await asio::async_write(master_, asio::buffer(chunk), Await(ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> Session::ReadOutput() {
  std::array<char, kReadChunk> buf;
  for (;;) {
    if (Throttled()) {
      while (Throttled() && !stop_output_ && !ended_) co_await pty_wake_.Wait();
      // Output held back for the page is no sign of calm.
      flood_.Resume(FloodWatch::Clock::now());
    }
    if (stop_output_ || ended_) break;
    error_code ec;
    // EIO here means that every holder of the terminal has closed it.
    const std::size_t n = co_await master_.async_read_some(asio::buffer(buf), Await(ec));
    if (ec) break;
    log_.Append(std::string_view(buf.data(), n));
    WatchFlood(n);
    if (link_) link_->send_wake.Notify();
  }
  output_done_ = true;
  CloseTerminal();
  if (link_) link_->send_wake.Notify();
}

void Session::OnChildEnded(error_code ec) {
  if (ec) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return;
  }
  status_ = status;
  kill_timer_.cancel();
  if (link_) link_->send_wake.Notify();
  if (output_done_) return;
  drain_timer_.expires_after(kDrainGrace);
  drain_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->output_done_) return;
    self->stop_output_ = true;
    error_code ignored;
    self->master_.cancel(ignored);
    self->pty_wake_.Notify();
  });
}

void Session::Detach() {
  link_.reset();
  pty_wake_.Notify();  // no page to wait for: the output is kept meanwhile
  grace_timer_.expires_after(std::chrono::seconds(service_->options.reconnect));
  grace_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec && !self->link_) self->End();
  });
}

void Session::End() {
  if (ended_) return;
  ended_ = true;
  service_->terminals.erase(id_);
  grace_timer_.cancel();
  if (const LinkRef link = std::exchange(link_, nullptr)) {
    link->send_wake.Notify();
    link->read_wake.Notify();
  }
  pty_wake_.Notify();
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
  if (link_) link_->read_wake.Notify();
}

void Session::Signal(int sig) {
  if (pidfd_.is_open()) SignalProcess(pidfd_.native_handle(), sig);
}

Service::Service(Options o, const asio::any_io_executor& ex)
    : options(std::move(o)), env(TerminalEnvironment()), priorities(ex) {}

void StartSession(std::shared_ptr<Service> service, net::Stream stream, http::request<http::empty_body> upgrade,
                  std::vector<std::string> args) {
  auto ex = stream.get_executor();
  auto link = std::make_shared<Link>(std::move(stream), ex);
  asio::co_spawn(
      ex,
      [service = std::move(service), link = std::move(link), upgrade = std::move(upgrade),
       args = std::move(args)]() mutable {
        return ServeConnection(std::move(service), std::move(link), std::move(upgrade), std::move(args));
      },
      asio::detached);
}

}  // namespace ttyd
