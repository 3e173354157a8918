/*
 * Forwards one client request to a backend over a new blocking TCP connection and relays the
 * answer back. ServeHTTP builds a ProxyRequest from the incoming request, strips hop-by-hop
 * fields, adds the client host to X-Forwarded-For and lets the rewrite hook change the result. It
 * then writes the head from RequestHead and the body through SendBody. A Beast parser reads the
 * answer's head, whose fields go to the writer, and the body is streamed across in fixed chunks. A
 * 101 answer instead hands both sockets to a Splice, which copies bytes each way asynchronously on
 * one strand until either side fails.
 */
#include "net/proxy.h"

#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "net/asio.h"
#include "net/header_tokens.h"
#include "net/router.h"
#include "net/stream.h"
#include "ozk/assert.h"
#include "ozk/format.h"
#include "ozk/logging.h"

namespace net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Body bytes moved per read, and the splice's buffer per direction.
constexpr std::size_t kBodyBuffer = 32 << 10;
constexpr std::size_t kSpliceBuffer = 16 << 10;
// Caps the backend answer's head at 1 MiB; a longer head makes read_header fail, so the client
// gets 502.
constexpr std::uint32_t kMaxResponseHead = 1 << 20;

// Fields that concern one connection only (RFC 9110, section 7.6.1).
constexpr std::string_view kHopHeaders[] = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

// Removes the hop-by-hop fields and those the Connection field names.
void RemoveHopHeaders(Headers& h) {
  // The names are collected first, so nothing is deleted while the Connection values are still
  // being walked.
  std::vector<std::string> named;
  for (std::string_view t : Tokens(h, "Connection")) named.emplace_back(t);
  for (const auto& name : named) h.Del(name);
  for (std::string_view name : kHopHeaders) h.Del(name);
}

// The protocol a message asks to switch to, or "".
std::string UpgradeType(const Headers& h) {
  // The Upgrade value counts only when Connection lists upgrade; an Upgrade field on its own
  // yields "".
  return HasToken(h, "Connection", "upgrade") ? std::string(h.Get("Upgrade")) : std::string();
}

// The host part of "ip:port" or "[ipv6]:port"; "" for addresses without a
// port (Unix sockets).
std::string ClientHost(std::string_view addr) {
  // For "[::1]:8080" the result is "::1", the text between the bracket and "]:"; a bracketed
  // address without "]:" yields "".
  if (addr.starts_with('[')) {
    const std::size_t end = addr.find("]:");
    return end == std::string_view::npos ? std::string() : std::string(addr.substr(1, end - 1));
  }
  const std::size_t colon = addr.rfind(':');
  return colon == std::string_view::npos ? std::string() : std::string(addr.substr(0, colon));
}

// Splits "host:port", "[v6]:port" or "host"; the port defaults to 80.
std::pair<std::string, std::string> SplitHostPort(std::string_view hp) {
  std::string_view port = "80";
  if (hp.starts_with('[')) {
    const std::size_t end = hp.find(']');
    // For "[::1]:8080" end is 4, so the port is "8080" and the host "::1"; "[::1]" keeps port 80,
    // and an unclosed bracket takes everything after it as the host.
    if (end != std::string_view::npos && end + 1 < hp.size() && hp[end + 1] == ':') port = hp.substr(end + 2);
    return {std::string(hp.substr(1, end == std::string_view::npos ? hp.size() - 1 : end - 1)), std::string(port)};
  }
  const std::size_t colon = hp.rfind(':');
  if (colon != std::string_view::npos) {
    port = hp.substr(colon + 1);
    hp = hp.substr(0, colon);
  }
  return {std::string(hp), std::string(port)};
}

// The request line and header as sent to the backend.
std::string RequestHead(const ProxyRequest& out, std::int64_t content_length, bool had_length) {
  std::string head = out.method;
  head += ' ';
  // An empty path becomes "/", so the request line always has a target.
  head += out.path.empty() ? "/" : out.path;
  if (!out.raw_query.empty()) head += "?" + out.raw_query;
  head += " HTTP/1.1\r\nHost: " + out.host_header + "\r\n";
  for (const auto& [name, value] : out.header.Fields()) {
    // Host comes from host_header and Content-Length from the argument, so copies of them in the
    // header are skipped and not sent twice.
    if (EqualFold(name, "Host") || EqualFold(name, "Content-Length")) continue;
    head += name + ": " + value + "\r\n";
  }
  // A negative length means the size is unknown, so the body goes chunked and SendBody frames it
  // to match; zero is written only when the client sent Content-Length: 0, so a bodiless GET
  // carries no length.
  if (content_length < 0) head += "Transfer-Encoding: chunked\r\n";
  else if (content_length > 0 || had_length) head += ozk::Sprintf("Content-Length: %d\r\n", content_length);
  // Each exchange has its own backend connection.
  if (!out.header.Has("Connection")) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// Copies the request body to the backend; false when the backend stopped
// taking it (its answer may still tell why).
bool SendBody(tcp::socket& backend, Request& r) {
  // This must match RequestHead's choice, which used the same sign of ContentLength.
  const bool chunked = r.ContentLength() < 0;
  if (r.ContentLength() == 0) return true;
  std::array<char, kBodyBuffer> buf;
  error_code ec;
  for (std::size_t n; (n = r.Body().Read(buf)) > 0;) {
    if (chunked) {
      // Each read becomes one chunk: a 5000-byte read goes out as "1388\r\n", the data and "\r\n",
      // gathered into one write.
      const std::string size = ozk::Sprintf("%x\r\n", n);
      const std::array<asio::const_buffer, 3> parts = {asio::buffer(size), asio::buffer(buf.data(), n),
                                                       asio::buffer("\r\n", 2)};
      asio::write(backend, parts, ec);
    } else {
      asio::write(backend, asio::buffer(buf.data(), n), ec);
    }
    // A write error stops the copy, but the caller still reads the answer, which may explain why
    // the backend stopped.
    if (ec) return false;
  }
  // The zero-size chunk with an empty trailer ends a chunked body.
  if (chunked) asio::write(backend, asio::buffer("0\r\n\r\n", 5), ec);
  return !ec;
}

// The two connections of an upgraded exchange, joined on the I/O threads:
// each direction reads into its own buffer and writes that out before it
// reads again. When either side ends, both are closed.
class Splice final : public std::enable_shared_from_this<Splice> {
 public:
  // `early` holds bytes the backend sent behind its answer's head.
  Splice(Stream client, tcp::socket backend, std::string early)
      : client_(std::move(client)),
        backend_(std::move(backend)),
        strand_(asio::make_strand(ContextOf(client_.get_executor()))),
        early_(std::move(early)) {}

  // Both directions start inside the strand. Up starts at once, while Down waits until the early
  // bytes reach the client, so they arrive before anything read later from the backend.
  void Start() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->Up();
      if (self->early_.empty()) return self->Down();
      asio::async_write(self->client_, asio::buffer(self->early_),
                        asio::bind_executor(self->strand_, [self](error_code ec, std::size_t) {
                          self->early_ = {};
                          if (ec) return self->Stop();
                          self->Down();
                        }));
    });
  }

 private:
  // Client to backend.
  void Up() {
    // Each direction keeps one read or write pending at a time, so up_ is refilled only after the
    // write that used it completes.
    client_.async_read_some(
        asio::buffer(up_), asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t n) {
          if (ec) return self->Stop();
          asio::async_write(self->backend_, asio::buffer(self->up_.data(), n),
                            asio::bind_executor(self->strand_, [self](error_code ec, std::size_t) {
                              if (ec) return self->Stop();
                              self->Up();
                            }));
        }));
  }

  // Backend to client.
  void Down() {
    // Mirrors Up with down_; any read or write error, end of stream included, stops both
    // directions.
    backend_.async_read_some(
        asio::buffer(down_), asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t n) {
          if (ec) return self->Stop();
          asio::async_write(self->client_, asio::buffer(self->down_.data(), n),
                            asio::bind_executor(self->strand_, [self](error_code ec, std::size_t) {
                              if (ec) return self->Stop();
                              self->Down();
                            }));
        }));
  }

  // Ends the operations of both directions.
  void Stop() {
    // Both directions' handlers can reach Stop; the flag makes the sockets close once. Closing
    // cancels the other direction's pending operation, whose handler then calls Stop again and
    // returns.
    if (stopped_) return;
    stopped_ = true;
    error_code ignored;
    backend_.close(ignored);
    client_.close();
  }

  Stream client_;
  tcp::socket backend_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::string early_;
  // Touched only in handlers bound to strand_, so it needs no lock.
  bool stopped_ = false;
  // The buffers live in the object, which each pending handler keeps alive through its shared
  // pointer.
  std::array<char, kSpliceBuffer> up_;
  std::array<char, kSpliceBuffer> down_;
};

// Moves a connected socket to the context of `ex`.
tcp::socket Rehome(tcp::socket s, const Stream::executor_type& ex) {
  // The protocol is read before release, since afterwards the socket no longer holds the
  // descriptor.
  const auto protocol = s.local_endpoint().protocol();
  // release gives up the descriptor without closing it, and the new socket on the client's context
  // takes ownership of the open connection.
  const int fd = s.release();
  return tcp::socket(ex, protocol, fd);
}

void BadGateway(ResponseWriter& w, std::string_view why) {
  // The detail is only logged; the client gets just the generic 502 text.
  ozk::Log("http: proxy error: %s", why);
  Error(w, StatusText(502), 502);
}

}  // namespace

ReverseProxy::ReverseProxy(std::string target, Rewrite rewrite)
    : target_(std::move(target)), rewrite_(std::move(rewrite)), io_(std::make_shared<asio::io_context>()) {}

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) const {
  ProxyRequest out{r.Method(), "http", target_, std::string(r.Host()), r.RawPath(), r.RawQuery(), r.Header()};
  // The requested upgrade is read before RemoveHopHeaders deletes Connection and Upgrade, and it
  // is put back below.
  const std::string upgrade = UpgradeType(r.Header());
  RemoveHopHeaders(out.header);
  out.header.Del("Host");
  // The server answers Expect: 100-continue itself when the body is read.
  out.header.Del("Expect");
  if (!upgrade.empty()) {
    out.header.Set("Connection", "Upgrade");
    out.header.Set("Upgrade", upgrade);
  }
  if (const std::string ip = ClientHost(r.RemoteAddr()); !ip.empty()) {
    std::string forwarded;
    for (std::string_view prior : out.header.Values("X-Forwarded-For")) {
      forwarded += prior;
      forwarded += ", ";
    }
    out.header.Set("X-Forwarded-For", forwarded + ip);
  }
  // The hook runs after every default is set, so it can override any of them, scheme and host
  // included.
  if (rewrite_) rewrite_(out, r);
  if (out.scheme != "http") return BadGateway(w, ozk::Sprintf("unsupported protocol scheme %q", out.scheme));

  const auto [host, port] = SplitHostPort(out.host);
  // The socket belongs to io_, which never runs, so it is used only through synchronous calls
  // until Rehome.
  tcp::socket backend(*io_);
  error_code ec;
  {
    tcp::resolver resolver(*io_);
    const auto addrs = resolver.resolve(host, port, ec);
    // connect tries each resolved address in turn; if none connects, ec holds the failure.
    if (!ec) asio::connect(backend, addrs, ec);
  }
  if (ec) return BadGateway(w, ozk::Sprintf("dial tcp %s: %s", out.host, ec.message()));
  backend.set_option(tcp::no_delay(true), ec);

  // A failed head or body write does not abort, because the backend may already have answered. The
  // answer is still read, and only the 502 message notes the partial send.
  const bool body_sent = [&] {
    asio::write(backend, asio::buffer(RequestHead(out, r.ContentLength(), r.Header().Has("Content-Length"))), ec);
    return !ec && SendBody(backend, r);
  }();

  // The answer's head; informational answers other than 101 are skipped.
  beast::flat_buffer buf;
  std::optional<http::response_parser<http::buffer_body>> p;
  for (;;) {
    // Each head gets a fresh parser; buf keeps any bytes already read past the previous head.
    p.emplace();
    p->header_limit(kMaxResponseHead);
    // The body is streamed through and not stored, so it has no size cap.
    p->body_limit(std::numeric_limits<std::uint64_t>::max());
    // An answer to HEAD has no body even when it names a length, so the parser must not wait for
    // one.
    p->skip(r.Method() == "HEAD");
    http::read_header(backend, buf, *p, ec);
    if (ec) {
      return BadGateway(w, ozk::Sprintf("read response from %s: %s%s", out.host, ec.message(),
                                        body_sent ? "" : " (request body not sent whole)"));
    }
    const unsigned status = p->get().result_int();
    // 100 Continue and other 1xx answers are dropped and the next head is read; 101 and final
    // answers end the loop.
    if (status < 100 || status >= 200 || status == 101) break;
  }
  const int status = static_cast<int>(p->get().result_int());
  Headers header;
  // Copying the fields into Headers lets the same hop-by-hop removal as for the request apply.
  for (const auto& f : p->get()) header.Add(std::string(f.name_string()), std::string(f.value()));
  const std::string switched = UpgradeType(header);
  RemoveHopHeaders(header);

  if (status == 101) {
    // A 101 is accepted only for the protocol the client asked for, compared case-insensitively;
    // any other switch gets 502.
    if (upgrade.empty() || !EqualFold(switched, upgrade))
      return BadGateway(w, ozk::Sprintf("backend tried to switch protocol %q when %q was requested", switched, upgrade));
    header.Set("Connection", "Upgrade");
    header.Set("Upgrade", switched);
    for (const auto& [name, value] : header.Fields()) w.Header().Add(name, value);
    w.WriteHeader(101);
    // From here the Splice owns the client connection, and the server no longer serves it.
    Stream client = w.TakeOver();
    tcp::socket moved = Rehome(std::move(backend), client.get_executor());
    // buf may hold bytes the backend sent right after its 101 head; they become the Splice's early
    // bytes so they are not lost.
    std::make_shared<Splice>(std::move(client), std::move(moved), beast::buffers_to_string(buf.data()))->Start();
    return;
  }

  for (const auto& [name, value] : header.Fields()) w.Header().Add(name, value);
  w.WriteHeader(status);
  std::array<char, kBodyBuffer> chunk;
  while (!p->is_done()) {
    // Each pass points the body at chunk, and read_some lowers body().size by what it wrote.
    p->get().body().data = chunk.data();
    p->get().body().size = chunk.size();
    http::read_some(backend, buf, *p, ec);
    // need_buffer only means the chunk is full, and the next pass supplies a fresh one.
    if (ec == http::error::need_buffer) ec = {};
    // With 32768 bytes offered and 12000 left unfilled, n is 20768.
    const std::size_t n = chunk.size() - p->get().body().size;
    if (n > 0) {
      w.Write(std::string_view(chunk.data(), n));
      // Flushing each piece passes the body on as it arrives instead of holding it.
      w.Flush();
    }
    // The head has already gone out, so a 502 is no longer possible; raising ends the client's
    // connection instead.
    if (ec) ozk::Raise(ozk::Sprintf("http: proxy error: read response body from %s: %s", out.host, ec.message()));
  }
}

}  // namespace net
