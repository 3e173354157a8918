/*
 * Listens on a TCP address with its own io_context running on a private thread. It accepts
 * connections in a chain and gives each accepted socket one server-side TLS handshake under a
 * 10-second timer, then closes it. Each Conn is kept alive only by the shared_ptr captured in its
 * pending handlers. Impl owns the context, acceptor, retry timer and thread, and its destructor
 * stops the loop and joins the thread.
 */
#include "certmgr/listener.h"

#include <chrono>
#include <thread>

#include "net/asio.h"
#include "ozk/ozk.h"

namespace certmgr {
namespace {

using net::error_code;
using net::asio::ip::tcp;

// A validation is one handshake; a peer that stalls longer is dropped.
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

// Both paths throw. System-category errors keep their errno value inside ozk::SysError; errors of
// other categories only contribute their message text.
[[noreturn]] void ListenFailed(const std::string& addr, std::string_view step, const error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    throw ozk::SysError(ec.value(), ozk::Sprintf("listen tcp %s: %s", addr, step));
  }
  ozk::Raise(ozk::Sprintf("listen tcp %s: %s: %s", addr, step, ec.message()));
}

tcp::endpoint Endpoint(const std::string& addr) {
  const auto colon = addr.rfind(':');
  ozk::Assert(colon != std::string::npos, "listen tcp %s: missing port", addr);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = addr.substr(colon + 1);
  // Checking digits and length first keeps std::stoi from throwing or overflowing; for example
  // "70000" passes the length check and fails only on the 65535 bound.
  ozk::Assert(!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
                  std::stoi(port) <= 65535,
              "listen tcp %s: invalid port", addr);
  error_code ec;
  const auto ip =
      host.empty() ? net::asio::ip::address(net::asio::ip::address_v4::any()) : net::asio::ip::make_address(host, ec);
  ozk::Assert(!ec, "listen tcp %s: invalid address %q", addr, host);
  return {ip, static_cast<unsigned short>(std::stoi(port))};
}

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(tcp::socket s, net::asio::ssl::context& ctx) : timer(s.get_executor()), stream(std::move(s), ctx) {}

  void Start() {
    timer.expires_after(kHandshakeLimit);
    // Only an expiry that was not cancelled closes the socket. The close aborts the pending
    // handshake, whose handler then runs and closes again harmlessly.
    timer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->Close();
    });
    // The handshake result is ignored: success and failure both end the connection.
    stream.async_handshake(net::asio::ssl::stream_base::server, [self = shared_from_this()](error_code) {
      // The handshake was the answer (or the peer was not the CA).
      self->timer.cancel();
      self->Close();
    });
  }

  void Close() {
    error_code ignored;
    // The error is ignored so that a second close, from the timer or the handshake handler, does
    // nothing.
    stream.lowest_layer().close(ignored);
  }

  net::asio::steady_timer timer;
  net::asio::ssl::stream<tcp::socket> stream;
};

}  // namespace

struct ChallengeListener::Impl {
  Impl(const std::string& addr, std::shared_ptr<net::asio::ssl::context> c)
      : ctx(std::move(c)), acceptor(io), retry(io) {
    const tcp::endpoint ep = Endpoint(addr);
    error_code ec;
    // Each setup step that fails throws, naming the step, so the constructor never leaves a
    // half-open listener behind.
    if (acceptor.open(ep.protocol(), ec)) ListenFailed(addr, "socket", ec);
    // The web server takes the port over once this listener is gone.
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec)) ListenFailed(addr, "setsockopt", ec);
    if (acceptor.bind(ep, ec)) ListenFailed(addr, "bind", ec);
    if (acceptor.listen(net::asio::socket_base::max_listen_connections, ec)) ListenFailed(addr, "listen", ec);
    // The first accept is queued before the thread starts, so io.run has work and does not return
    // at once.
    Accept();
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    // stop makes io.run return even with accepts and handshakes pending, so join does not wait for
    // peers.
    io.stop();
    thread.join();
  }

  void Accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket s) {
      // An aborted accept means the acceptor is shutting down, so the chain ends without
      // re-arming.
      if (ec == net::asio::error::operation_aborted) return;
      if (!ec) {
        std::make_shared<Conn>(std::move(s), *ctx)->Start();
        Accept();
        return;
      }
      // Out of descriptors and the like: breathe before the next accept.
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([this](error_code e) {
        if (!e) Accept();
      });
    });
  }

  // Declared first so it is destroyed last, after io_context has destroyed the handlers whose
  // streams refer to it; io must precede acceptor and retry, which are built from it.
  std::shared_ptr<net::asio::ssl::context> ctx;
  net::asio::io_context io;
  tcp::acceptor acceptor;
  net::asio::steady_timer retry;
  std::thread thread;
};

ChallengeListener::ChallengeListener(const std::string& addr, std::shared_ptr<net::asio::ssl::context> ctx)
    : impl_(std::make_unique<Impl>(addr, std::move(ctx))) {}

ChallengeListener::~ChallengeListener() = default;

// Returns an empty string when the endpoint cannot be read, and brackets IPv6 addresses so the
// result parses back through Endpoint.
std::string ChallengeListener::Addr() const {
  error_code ec;
  const tcp::endpoint ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return {};
  const std::string host = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

}  // namespace certmgr
