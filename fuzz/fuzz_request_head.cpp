// Request heads as the server's connections read them, with a chunked body
// after the head: a head read whole is also read the same from any longer
// input and is incomplete in every shorter one; the request keeps the
// request line and the fields; HTTP/1.1 requests have exactly one Host;
// refused transfer codings are refused; the head written back from the
// request reads the same; and a chunked body decodes the same into buffers
// of any size.
#include <cstdint>

#include "net/fuzz/fuzz_util.h"
#include "net/headers.h"
#include "net/request.h"
#include "net/request_head.h"

namespace {

using net::fuzz::Fail;

constexpr std::size_t kMaxHead = 1024;

bool SameRequest(const net::RequestHead& a, const net::RequestHead& b) {
  const net::Request &x = *a.request, &y = *b.request;
  return x.Method() == y.Method() && x.RequestURI() == y.RequestURI() && x.ProtoMinor() == y.ProtoMinor() &&
         x.Header().Fields() == y.Header().Fields() && x.WantsClose() == y.WantsClose() && a.chunked == b.chunked &&
         a.content_length == b.content_length && a.expect_continue == b.expect_continue;
}

// The head of a request as a client would send it.
std::string Write(const net::Request& r) {
  std::string out = r.Method() + " " + r.RequestURI() + " HTTP/1." + std::to_string(r.ProtoMinor()) + "\r\n";
  for (const auto& [name, value] : r.Header().Fields()) out += name + ": " + value + "\r\n";
  return out + "\r\n";
}

void CheckRequest(std::string_view in, const net::RequestHead& h) {
  const net::Request& r = *h.request;
  // The request line: method, target, version, each as sent.
  const std::string_view line = in.substr(0, in.find_first_of("\r\n"));
  if (line != r.Method() + " " + r.RequestURI() + " HTTP/1." + std::to_string(r.ProtoMinor()))
    Fail("the request line was not kept");
  if (r.ProtoMinor() >= 1 && r.Method() != "CONNECT" && r.Header().Values("Host").size() != 1)
    Fail("an HTTP/1.1 request without exactly one Host");
  for (const auto v : r.Header().Values("Transfer-Encoding"))
    if (!net::EqualFold(v, "chunked")) Fail("a transfer coding other than chunked was accepted");
  if (h.chunked && !r.Header().Has("Transfer-Encoding")) Fail("chunked without Transfer-Encoding");
  if (h.expect_continue != [&] {
        for (const auto v : r.Header().Values("Expect"))
          if (net::EqualFold(v, "100-continue")) return true;
        return false;
      }())
    Fail("Expect: 100-continue not seen");
  // An origin-form target is the raw path and the query.
  const std::string& target = r.RequestURI();
  if (target.starts_with('/') &&
      r.RawPath() + (target.find('?') == std::string::npos ? "" : "?" + r.RawQuery()) != target)
    Fail("path and query do not make up the target");

  bool plain_values = true;
  for (const auto& [name, value] : r.Header().Fields())
    if (value.find_first_of("\r\n") != std::string::npos) plain_values = false;
  if (plain_values) {
    const net::RequestHead again = net::ReadRequestHead(Write(r), kMaxHead + 64, 4096);
    if (again.status != 0 || !SameRequest(again, h)) Fail("the head written back reads differently");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t piece = 1 + net::fuzz::TakeByte(in) % 16;

  const net::RequestHead h = net::ReadRequestHead(in, kMaxHead, 4096);
  if (h.status != 0) {
    if (h.status != -1 && h.status != 400 && h.status != 431 && h.status != 501 && h.status != 505)
      Fail("an unexpected status for a head");
    if (h.request) Fail("a request from a refused head");
    return 0;
  }
  if (!h.request || h.head_bytes == 0 || h.head_bytes > in.size()) Fail("a head without its request");
  CheckRequest(in, h);

  // A connection sees the head grow: every shorter piece is incomplete.
  for (std::size_t n : {h.head_bytes - 1, h.head_bytes / 2, std::size_t(1)}) {
    if (n >= h.head_bytes) continue;
    if (net::ReadRequestHead(in.substr(0, n), kMaxHead, 4096).status != -1) Fail("a shorter head was not incomplete");
  }
  const net::RequestHead small = net::ReadRequestHead(in, kMaxHead, piece);
  if (small.status != 0 || !SameRequest(small, h) || small.head_bytes != h.head_bytes)
    Fail("the head read differently");
  if (h.chunked && (small.body != h.body || small.body_done != h.body_done || small.body_malformed != h.body_malformed))
    Fail("the chunked body decoded differently into small buffers");
  if (!h.chunked && !h.body.empty()) Fail("a body decoded without chunked coding");
  if (h.body_done && h.body_malformed) Fail("a body both ended and malformed");
  return 0;
}
