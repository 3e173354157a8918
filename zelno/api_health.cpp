/*
 * Answers /api/health by probing two local listeners: the control socket, reached by its abstract
 * Unix name, and ttyd over TCP. Each probe opens a non-blocking stream socket, starts a connect,
 * and waits at most kLimitMs for it to complete before closing the socket. Both probes must
 * succeed for a 200.
 */
#include "zelno/api_health.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "net/router.h"
#include "net/url.h"
#include "zelno/control.h"

namespace zelno {
namespace {

// Upper bound in milliseconds on each probe's wait, so one health request can take about two
// seconds when both listeners hang.
constexpr int kLimitMs = 1000;

// Whether something accepts a connection at `addr` within the limit.
bool accepts(int family, const sockaddr* addr, socklen_t len) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, addr, len) == 0;
  // A non-blocking connect usually returns EINPROGRESS. Writability alone also signals a failed
  // connect, so SO_ERROR is read to tell success from refusal.
  if (!ok && errno == EINPROGRESS) {
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    int err = 0;
    socklen_t elen = sizeof err;
    ok = ::poll(&p, 1, kLimitMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

bool controlUp() {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // An abstract name: a leading zero byte instead of the "@".
  const std::string_view name = std::string_view(kControlSocket).substr(1);
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  // The length counts the leading zero byte plus the name and no terminator, because an abstract
  // name is matched on exactly that many bytes.
  return accepts(AF_UNIX, reinterpret_cast<const sockaddr*>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
}

bool ttydUp(const std::string& target) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const std::string host(net::HostPart(target));
  a.sin_port = htons(std::uint16_t(std::atoi(target.c_str() + target.rfind(':') + 1)));
  // Only a numeric IPv4 address passes; a host name fails this check without any lookup.
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
  return accepts(AF_INET, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

}  // namespace

void handleHealth(std::string ttyd) {
  // The ttyd target is copied into the handler, which probes afresh on every request; no result is
  // cached.
  net::DefaultRouter().Handle("/api/health", [ttyd](net::ResponseWriter& w, net::Request&) {
    const bool control = controlUp(), terminals = ttydUp(ttyd);
    const bool ok = control && terminals;
    const std::string body =
        nlohmann::ordered_json{{"status", ok ? "ok" : "down"}, {"control", control}, {"ttyd", terminals}}.dump() + "\n";
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(ok ? 200 : 503);
    w.Write(body);
  });
}

}  // namespace zelno
