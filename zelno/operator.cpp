/*
 * Runs the operator's web service: an embedded single page, a JSON list of session recordings,
 * each recording as asciicast, and the metrics text. startOperator builds a router for these and
 * puts an optional Basic password check and security headers in front. It wraps the result in
 * request metrics and serves it from a detached thread of its own. A listen address that is not
 * loopback is refused unless a password file is set. Recordings are read from the configuration's
 * logging path.
 */
#include "zelno/operator.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <tuple>

#include "net/asio.h"
#include "net/router.h"
#include "net/server.h"
#include "net/url.h"
#include "ozk/ozk.h"
#include "recs/cast.h"
#include "recs/catalog.h"
#include "zelno/conf.h"
#include "zelno/metrics.h"
#include "zelno/operator_web/embedded.h"
#include "zelno/utils.h"

namespace zelno {
namespace {

std::string decodeBase64(std::string_view text) {
  // Sized for 3 output bytes per 4 input characters, with 3 spare.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  // Invalid base64 gives an empty string. That can never match the expected text, because
  // readPassword requires that text to contain a colon.
  if (n < 0) return {};
  out.resize(std::size_t(n));
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (std::size_t pad = 0; pad < 2 && text.ends_with(std::string(pad + 1, '=')); ++pad) out.pop_back();
  return out;
}

// "USER:PASSWORD" from the request, compared with the file's in time that
// does not depend on where they differ: both are hashed first.
bool authorized(const net::Request& r, const std::string& expected) {
  const std::string_view header = r.Header().Get("Authorization");
  // Only the Basic scheme, spelled exactly that way, is accepted.
  if (!header.starts_with("Basic ")) return false;
  const std::string given = decodeBase64(header.substr(6));
  unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  EVP_Digest(given.data(), given.size(), a, &la, EVP_sha256(), nullptr);
  EVP_Digest(expected.data(), expected.size(), b, &lb, EVP_sha256(), nullptr);
  // Both digests are 32 bytes for SHA-256. CRYPTO_memcmp takes the same time whatever the
  // contents.
  return la == lb && CRYPTO_memcmp(a, b, la) == 0;
}

std::string readPassword(const std::string& path) {
  std::string text = ReadWhole(path);
  // Only the first line is kept, without its line ending.
  if (const std::size_t nl = text.find_first_of("\r\n"); nl != std::string::npos) text.resize(nl);
  // A file without a colon makes startOperator fail with this message.
  ozk::Assert(text.find(':') != std::string::npos, "operator.password_file %s: expected one line USER:PASSWORD", path);
  return text;
}

// Sent on every authorized answer. 'wasm-unsafe-eval' lets the page compile WebAssembly, and
// frame-ancestors 'none' forbids framing the page.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'; "
    "object-src 'none'";

std::string_view contentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  // Any other extension is sent as plain bytes.
  return "application/octet-stream";
}

// The page and its files: "/" and "/static/NAME".
void servePage(net::ResponseWriter& w, net::Request& r) {
  const std::string_view path = r.Path();
  // Any other path gives an empty name, and so a 404.
  const std::string_view name = path == "/" ? "index.html" : path.starts_with("/static/") ? path.substr(8) : "";
  const auto files = operator_web::Embedded();
  // A binary search, so it relies on the embedded entries being sorted by path.
  const auto it = std::lower_bound(files.begin(), files.end(), name,
                                   [](const operator_web::Entry& e, std::string_view n) { return e.path < n; });
  // && binds before ||, so /static/index.html is refused and the page is reachable only at "/".
  if (name.empty() || name == "index.html" && path != "/" || it == files.end() || it->path != name) {
    return net::Error(w, "404 page not found", 404);
  }
  w.Header().Set("Content-Type", std::string(contentType(name)));
  w.Header().Set("Content-Length", std::to_string(it->data.size()));
  w.WriteHeader(200);
  // HEAD gets the headers, including the body's length, but not the body.
  if (r.Method() != "HEAD") w.Write(it->data);
}

void replyJson(net::ResponseWriter& w, int status, const nlohmann::ordered_json& body) {
  // Compact output. Invalid UTF-8 in a field is replaced instead of making dump throw.
  const std::string text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Length", std::to_string(text.size()));
  w.WriteHeader(status);
  w.Write(text);
}

// The recordings that pass the query's filters (user, host, since, until,
// grep), newest first.
void serveRecordings(net::ResponseWriter& w, net::Request& r) {
  const net::Values& q = r.Query();
  recs::Filter f{q.Get("user"), q.Get("host"), "", "", q.Get("grep")};
  // Each bound that is given is parsed. The flag tells TimeBound whether the bound closes the
  // range (until) or opens it (since).
  for (const auto& [name, end, bound] : {std::tuple{"since", false, &f.Since}, std::tuple{"until", true, &f.Until}}) {
    if (q.Get(name).empty()) continue;
    const auto b = recs::TimeBound(q.Get(name), end);
    // One unparsable bound answers 400, and no search is made.
    if (!b) return replyJson(w, 400, {{"error", std::string(name) + ": not YYYY-MM-DD[ HH:MM[:SS]]"}});
    *bound = *b;
  }
  std::size_t skipped = 0;
  // Recordings that cannot be read are logged and counted instead of failing the request, and the
  // count is returned as skipped.
  const auto list = recs::FindRecordings(Config().Logging.Path, f, [&](const std::string& why) {
    ++skipped;
    ozk::Log("recordings: %s", why);
  });
  auto all = nlohmann::ordered_json::array();
  for (const auto& rec : list) all.push_back(recs::ToJson(rec));
  replyJson(w, 200, {{"recordings", std::move(all)}, {"skipped", skipped}});
}

// One recording as asciicast v2; the path never leaves the session tree.
void serveCast(net::ResponseWriter& w, net::Request& r) {
  const std::string& logging = Config().Logging.Path;
  // A path that RecordingBase does not accept answers 404 before anything is opened.
  const auto base = recs::RecordingBase(logging, r.Query().Get("path"));
  if (!base) return net::Error(w, "not a recording", 404);
  std::optional<recs::RecordingReader> rec;
  // A failure to open the recording answers 404 as well.
  if (const ozk::Err err = ozk::Catch([&] { rec.emplace(logging, *base); })) {
    return net::Error(w, "no such recording", 404);
  }
  w.Header().Set("Content-Type", "application/x-asciicast");
  std::string buf;
  // Records whether the 200 head has gone out. After that point, an error can no longer change the
  // status.
  bool started = false;
  const auto flush = [&] {
    if (!started) w.WriteHeader(200);
    started = true;
    w.Write(buf);
    buf.clear();
  };
  const ozk::Err err = ozk::Catch([&] {
    recs::WriteCast(*rec, [&](std::string_view piece) {
      buf += piece;
      // Writes in pieces of at least 64 KiB (64 << 10 = 65536).
      if (buf.size() >= 64 << 10) flush();
    });
  });
  // An error before the first write still gets a 500. After it, what is buffered is written and
  // the cast ends early.
  if (err && !started) return net::Error(w, std::string(err.Text()), 500);
  // Also sends the head, for a cast shorter than 64 KiB.
  flush();
}

}  // namespace

bool isLoopback(const std::string& listen) {
  // Accepts localhost, any IPv4 address starting with 127, or the IPv6 check below.
  std::string host(net::HostPart(listen));
  if (host == "localhost") return true;
  unsigned char addr[16];
  if (::inet_pton(AF_INET, host.c_str(), addr) == 1) return addr[0] == 127;
  // Passes only valid IPv6 texts made of ':' and '1' that end in "::1" and are not all zeros and
  // colons. "::1" passes; "::" does not.
  return ::inet_pton(AF_INET6, host.c_str(), addr) == 1 && host.find_first_not_of("0:") != std::string::npos &&
         std::string_view(host).ends_with("::1") && host.find_first_not_of(":1") == std::string::npos;
}

ozk::Err startOperator(std::shared_ptr<boost::asio::ssl::context> tls) {
  return ozk::Catch([&] {
    const OperatorConfig& o = Config().Operator;
    // An empty listen address leaves the operator service off and returns no error.
    if (o.Listen.empty()) return;
    ozk::Assert(isLoopback(o.Listen) || !o.PasswordFile.empty(),
                "operator.listen %s is not a loopback address: operator.password_file must be set", o.Listen);
    // Without a password file, the password is empty and the check below lets every request
    // through.
    const std::string password = o.PasswordFile.empty() ? std::string() : readPassword(o.PasswordFile);

    auto router = std::make_shared<net::Router>();
    router->Handle("/", servePage);
    router->Handle("/api/recordings", serveRecordings);
    router->Handle("/api/cast", serveCast);
    router->Handle("/metrics", [](net::ResponseWriter& w, net::Request&) {
      const std::string text = Metrics().Expose();
      w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
      w.Header().Set("Content-Length", std::to_string(text.size()));
      w.WriteHeader(200);
      w.Write(text);
    });
    net::ServerOptions opts;
    opts.addr = o.Listen;
    opts.tls = std::move(tls);
    opts.handler = withRequestMetrics(
        [router, password](net::ResponseWriter& w, net::Request& r) {
          if (!password.empty() && !authorized(r, password)) {
            w.Header().Set("WWW-Authenticate", "Basic realm=\"zelno operator\", charset=\"UTF-8\"");
            w.Header().Set("Content-Type", "text/plain; charset=utf-8");
            w.WriteHeader(401);
            w.Write("unauthorized\n");
            return;
          }
          // Only authorized answers get these headers; the 401 answer goes without them.
          w.Header().Set("Content-Security-Policy", std::string(kPolicy));
          w.Header().Set("X-Content-Type-Options", "nosniff");
          w.Header().Set("Referrer-Policy", "no-referrer");
          router->ServeHTTP(w, r);
        },
        "operator");
    // Threads of its own: a scrape never waits behind the web service.
    opts.runtime = std::make_shared<net::Runtime>(1, 4);
    auto server = std::make_unique<net::Server>(std::move(opts));
    // Listening happens before the thread starts, so a failure here ends the Catch and is returned
    // to the caller.
    const ozk::Err err = server->Listen();
    ozk::Assert(err, "operator listener: %v", err);
    // The thread owns the server and is detached, so startOperator returns at once. Errors from
    // Serve are only logged.
    std::thread([server = std::move(server)] { ozk::CatchLog([&] { ozk::Assert(server->Serve()); }); }).detach();
  });
}

}  // namespace zelno
