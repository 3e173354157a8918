/*
 * Serves the page's embedded files over HTTP. The constructor fills a table keyed by path, holding
 * each file's bytes, a gzip copy, a content type taken from its extension, and an ETag hashed from
 * its bytes. Serve only reads that table. It answers GET and HEAD, maps "/" to index.html, returns
 * 304 when If-None-Match names the tag, and sends the gzip copy when Accept-Encoding admits it.
 */
#include "ttyd/web.h"

#include <zlib.h>

#include <cstdint>

#include "net/router.h"
#include "ozk/assert.h"
#include "ozk/format.h"
#include "ttyd/embedded.h"

namespace ttyd {
namespace {

std::string_view TypeOf(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // 15 window bits plus 16: a gzip wrapper rather than a zlib one.
  ozk::Assert(::deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK,
              "deflateInit2 failed");
  // deflateBound gives room for the whole compressed stream, so one deflate call with Z_FINISH is
  // made, and the string is then cut to total_out.
  std::string out(::deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = ::deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  ::deflateEnd(&z);
  // Checked after deflateEnd so the stream's state is freed before any assertion fires.
  ozk::Assert(rc == Z_STREAM_END, "deflate failed (%d)", rc);
  return out;
}

// A strong validator from the bytes (64-bit FNV-1a).
std::string ETagOf(std::string_view data) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const unsigned char c : data) h = (h ^ c) * 0x100000001b3ULL;
  return ozk::Sprintf("\"%016x\"", h);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether an Accept-Encoding value admits gzip ("gzip;q=0" refuses it).
bool AcceptsGzip(std::string_view accept) {
  while (!accept.empty()) {
    const auto comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    const auto semi = item.find(';');
    const std::string_view coding = Trim(item.substr(0, semi));
    // "*" counts as gzip, and other codings are skipped, so in "br, gzip" the second item decides;
    // only the first gzip or "*" item is weighed.
    if (!net::EqualFold(coding, "gzip") && coding != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view q = Trim(item.substr(semi + 1));
    if (!q.starts_with("q=")) return true;
    q.remove_prefix(2);
    // A q made only of '0' and '.' ("0", "0.000") refuses; any other digit, as in "0.5", admits.
    return q.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

bool Matches(std::string_view if_none_match, std::string_view etag) {
  if (Trim(if_none_match) == "*") return true;
  while (!if_none_match.empty()) {
    const auto comma = if_none_match.find(',');
    std::string_view tag = Trim(if_none_match.substr(0, comma));
    // Weak tags compare as strong ones, so W/"abc" matches "abc".
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
    if (comma == std::string_view::npos) break;
    if_none_match.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

WebFiles::WebFiles() {
  for (const auto& e : detail::Embedded()) {
    File f{e.data, Gzip(e.data), std::string(TypeOf(e.path)), ETagOf(e.data)};
    // Small files gain nothing worth a Content-Encoding.
    if (f.gzip.size() + 256 >= e.data.size()) f.gzip.clear();
    files_.emplace(e.path, std::move(f));
  }
}

void WebFiles::Serve(net::ResponseWriter& w, net::Request& r) const {
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    net::Error(w, "method not allowed", 405);
    return;
  }
  const std::string_view path = r.Path();
  // Other paths only lose the leading slash, so "/xterm.js" looks up "xterm.js".
  const std::string_view name = path == "/" ? std::string_view("index.html") : path.substr(1);
  const auto it = files_.find(name);
  if (it == files_.end()) {
    net::NotFound(w, r);
    return;
  }
  const File& f = it->second;
  auto& h = w.Header();
  h.Set("Content-Type", f.type);
  h.Set("X-Content-Type-Options", "nosniff");
  // Always revalidated: a new ttyd may bring new files under the same names.
  h.Set("Cache-Control", "no-cache");
  h.Set("ETag", f.etag);
  // Only a file with a gzip copy has a body that depends on Accept-Encoding.
  if (!f.gzip.empty()) h.Set("Vary", "Accept-Encoding");
  // Checked before choosing an encoding, since both copies share one tag; the 304 still carries
  // the ETag and cache headers.
  if (Matches(r.Header().Get("If-None-Match"), f.etag)) {
    w.WriteHeader(304);
    return;
  }
  std::string_view body = f.data;
  if (!f.gzip.empty() && AcceptsGzip(r.Header().Get("Accept-Encoding"))) {
    body = f.gzip;
    h.Set("Content-Encoding", "gzip");
  }
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  // HEAD gets the same Content-Length as GET but no body.
  if (r.Method() != "HEAD") w.Write(body);
}

}  // namespace ttyd
