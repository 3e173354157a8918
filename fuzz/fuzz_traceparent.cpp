// MatchTraceparent against a plain reading of "00-<32 hex>-<16 hex>-<2 hex>"
// (hex digits of either case), and the context a request with that
// Traceparent header gets: the caller's ids and flags, and a Traceparent
// that carries them on.
#include <cstdint>

#include "net/fuzz/fuzz_util.h"
#include "net/request.h"
#include "vusk/trace.h"

namespace {

using net::fuzz::Fail;

// An empty string counts as hex; Expected only ever passes it fixed, non-zero lengths.
bool IsHex(std::string_view s) {
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Only ASCII letters are lowered, matching the hex alphabet that IsHex accepts.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// 55 characters come from 2 + 1 + 32 + 1 + 16 + 1 + 2. The dashes sit at 2, 35 and 52; the trace
// id is 3..34, the span id is 36..51, and the flags are 53..54.
bool Expected(std::string_view t) {
  return t.size() == 55 && t.substr(0, 3) == "00-" && t[35] == '-' && t[52] == '-' && IsHex(t.substr(3, 32)) &&
         IsHex(t.substr(36, 16)) && IsHex(t.substr(53, 2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string trace = "unset", span = "unset";
  // Sentinel values show whether a failed match wrote to any output.
  std::uint8_t flags = 0xAB;
  const bool matched = vusk::MatchTraceparent(in, &trace, &span, &flags);
  if (matched != Expected(in)) Fail("MatchTraceparent disagrees with the pattern");
  if (!matched && (trace != "unset" || span != "unset" || flags != 0xAB)) Fail("a failed match changed its outputs");
  if (matched) {
    if (trace != Lower(in.substr(3, 32)) || span != Lower(in.substr(36, 16))) Fail("ids");
    // The two flag digits are read as hex; for example "0B" gives 11.
    if (flags != std::stoul(std::string(in.substr(53, 2)), nullptr, 16)) Fail("flags");
  }

  // The same text as a request's header, every request sampled.
  static const bool sample_all = (vusk::TraceSampler = [](const net::Request&) { return 1; }, true);
  (void)sample_all;
  net::Request r("GET", "/");
  r.Header().Set("Traceparent", std::string(in));
  // TraceSampler always returns 1, so every request gets a context.
  const vusk::TraceContext* t = vusk::ApiOnEnter(r, "/");
  if (t == nullptr) Fail("no context for a sampled request");
  if (t->TraceId.size() != 32 || !IsHex(t->TraceId) || Lower(t->TraceId) != t->TraceId) Fail("trace id form");
  if (t->SpanId.size() != 16 || !IsHex(t->SpanId) || Lower(t->SpanId) != t->SpanId) Fail("span id form");
  if (matched) {
    // The caller's span becomes the parent, and the context gets its own new SpanId.
    if (t->TraceId != trace || t->ParentSpanId != span || t->Flags != flags) Fail("the caller's trace was not kept");
    const std::string parent = t->Traceparent();
    // The first 36 characters ("00-", the trace id, "-") and the last 3 ("-" and the flags) must
    // be the caller's, lowered. Only the 16 span characters between them may change.
    if (parent.substr(0, 36) != Lower(in.substr(0, 36)) || parent.substr(52) != Lower(in.substr(52)))
      Fail("Traceparent does not carry the trace and flags on");
    std::string t2, s2;
    std::uint8_t f2 = 0;
    if (!vusk::MatchTraceparent(parent, &t2, &s2, &f2) || t2 != trace || s2 != t->SpanId || f2 != flags)
      Fail("Traceparent does not read back");
  } else if (!t->ParentSpanId.empty() || t->Flags != 1) {
    Fail("an unmatched traceparent left a parent or flags");
  }
  // Ends the request that ApiOnEnter began, so each input leaves no open context.
  vusk::ApiOnExit(r, std::nullopt);
  return 0;
}
