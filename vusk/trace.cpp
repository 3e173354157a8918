/*
 * Creates, fills, recycles and ends per-request trace contexts. ApiOnEnter asks the sampler and
 * takes a pooled context. MakeContext reuses the caller's trace id from a valid Traceparent header
 * or makes random ids, and the context is stored in the request's Slot. ApiOnExit ends the
 * context, hands it to the end hook and drops the handle, whose recycler empties the context and
 * puts it back in the shared pool. Tracestate entries are checked, stamped with a rising counter
 * under a mutex, and listed newest first for Inject and NewRequest.
 */
#include "vusk/trace.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <regex>
#include <vector>

#include "ozk/assert.h"
#include "vusk/internal/pool.h"

namespace vusk {
namespace {

// A function-local static, so the pool exists on first use whatever order static objects in other
// files are built in.
internal::Pool<TraceContext>& ThePool() {
  static internal::Pool<TraceContext> pool;
  return pool;
}

// Reuses a pooled context when there is one, else allocates. The raw pointer goes into a TracePtr,
// so dropping the handle runs TraceRecycler and returns the context to the pool instead of
// deleting it.
TracePtr Take() {
  std::unique_ptr<TraceContext> t = ThePool().Take();
  if (!t) t = std::make_unique<TraceContext>();
  return TracePtr(t.release());
}

// Wall-clock nanoseconds since the epoch, the unit StartTime and EndTime use.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Random bytes from the system's secure source, fetched in blocks per
// thread: one RAND_bytes call costs microseconds, and every request needs
// 24 bytes. A forked child must not repeat its parent's bytes, so a fork
// invalidates every block.
std::atomic<unsigned> g_forks{0};

// Holds one thread's 4096 secure random bytes, used front to back; pos_ is the first unused byte.
class RandomBlock {
 public:
  void Read(unsigned char* out, std::size_t n) {
    // The atfork child handler is installed once per process, on the first Read by any thread. It
    // bumps g_forks in the child only, so every block there finds a count that differs from its
    // own forks_.
    static const bool hooked = [] {
      pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
      return true;
    }();
    (void)hooked;
    // Setting pos_ to the buffer size marks the whole block used, so the check below refills it
    // rather than handing out the parent's bytes.
    if (const unsigned forks = g_forks.load(std::memory_order_relaxed); forks != forks_) {
      forks_ = forks;
      pos_ = buf_.size();
    }
    // Refills when fewer than n bytes remain, dropping the rest. With pos_ at 4080 and n at 24,
    // only 16 remain, so the block is refilled and read from 0.
    if (buf_.size() - pos_ < n) {
      ozk::Assert(RAND_bytes(buf_.data(), int(buf_.size())) == 1, "trace: random source failed");
      pos_ = 0;
    }
    std::memcpy(out, buf_.data() + pos_, n);
    pos_ += n;
  }

 private:
  std::array<unsigned char, 4096> buf_{};
  // Starting at the end makes the first Read fill the buffer.
  std::size_t pos_ = buf_.size();
  unsigned forks_ = 0;
};

// n random bytes as 2n lower-case hex digits. A failing source raises.
std::string NewId(std::size_t n) {
  // One block per thread, so Read needs no lock.
  thread_local RandomBlock block;
  unsigned char buf[16];
  ozk::Assert(n <= sizeof buf, "trace: id too long");
  block.Read(buf, n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    // High nibble first: byte 0xa5 gives "a5".
    out[2 * i] = kHex[buf[i] >> 4];
    out[2 * i + 1] = kHex[buf[i] & 15];
  }
  return out;
}

// Changes only ASCII A–Z. MatchTraceparent matches case-insensitively, and this keeps stored ids
// lower-case.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

TracePtr MakeContext(std::string_view traceparent, std::string spanName, bool sampled) {
  TracePtr t = Take();
  // A valid traceparent supplies the trace id, the caller's span id (as ParentSpanId) and the
  // flags, which then win over the sampler's choice. Otherwise a new 16-byte trace id is made and
  // ParentSpanId stays empty from Clear.
  if (!MatchTraceparent(traceparent, &t->TraceId, &t->ParentSpanId, &t->Flags)) {
    t->TraceId = NewId(16);
    t->Flags = sampled ? 1 : 0;
  }
  // Each context gets a new 8-byte span id (16 hex digits), even when it continues a caller's
  // trace.
  t->SpanId = NewId(8);
  t->SpanName = std::move(spanName);
  t->StartTime = Now();
  return t;
}

// Answers 1 (sampled) with probability 0.01 and 0 otherwise. The generator is per thread and
// seeded once, so no lock is needed.
int DefaultSampler(const net::Request&) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(rng) < 0.01 ? 1 : 0;
}

// The request's context lives here, so that every user of the request
// finds it.
struct Slot {
  TracePtr ctx;
};

// A key's first character must be a digit or lower-case letter; later ones may also be _ - * /.
bool KeyStart(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }
bool KeyChar(char c) { return KeyStart(c) || c == '_' || c == '-' || c == '*' || c == '/'; }

// Checks one key part against its length limit; label names the part in the message. For "vendor@"
// the system-id is empty and fails the 1..14 check.
ozk::Err CheckKey(std::string_view key, std::size_t limit, std::string_view label) {
  if (key.empty() || key.size() > limit)
    return ozk::Errorf("tracestate: length of '%s' must be between 1 and %d", label, limit);
  if (!KeyStart(key[0])) return ozk::Error("tracestate key must start with a digit or lowercase letter");
  for (const char c : key.substr(1))
    if (!KeyChar(c)) return ozk::Errorf("tracestate key contains invalid character 0x%02X", unsigned(std::uint8_t(c)));
  return {};
}

// An HTTP token must be non-empty, with no control characters, spaces, DEL or separators; "BAD
// METHOD" fails on its space.
bool IsToken(std::string_view s) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?={} \t";
  if (s.empty()) return false;
  for (const char c : s)
    if (c <= 32 || c >= 127 || kSpecials.find(c) != std::string_view::npos) return false;
  return true;
}

}  // namespace

// Process-wide settings read without a lock by ApiOnEnter and ApiOnExit.
Sampler TraceSampler = DefaultSampler;
std::function<void(TraceContext&)> TraceEndHook;
std::shared_ptr<const ServiceInfo> TraceService;

bool MatchTraceparent(std::string_view text, std::string* traceId, std::string* spanId, std::uint8_t* flags) {
  static const std::regex pattern("^00-([0-9a-f]{32})-([0-9a-f]{16})-([0-9a-f]{2})$",
                                  std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
  // The pattern spans exactly 2+1+32+1+16+1+2 = 55 characters, so any other length is refused
  // before the regex runs.
  if (text.size() != 55) return false;  // no other text can match
  std::match_results<std::string_view::const_iterator> m;
  // icase lets upper-case hex through, and the captures are then lowered. The flags are read as
  // base 16, so "fF" gives 255. Outputs are written only on a match.
  if (!std::regex_match(text.begin(), text.end(), m, pattern)) return false;
  *traceId = Lower(m[1].str());
  *spanId = Lower(m[2].str());
  *flags = std::uint8_t(std::stoul(m[3].str(), nullptr, 16));
  return true;
}

// Takes ownership back from the handle, empties the context (its tracestate too, under the mutex)
// and pools it for a later Take.
void TraceRecycler::operator()(TraceContext* t) const {
  std::unique_ptr<TraceContext> owned(t);
  owned->Clear();
  ThePool().Put(std::move(owned));
}

// Feeding this span's traceparent makes the child inherit TraceId and Flags and record this SpanId
// as ParentSpanId. The sampled argument counts only if these ids no longer form a valid
// traceparent, as after End.
TracePtr TraceContext::NewChild(std::string_view spanName) const {
  return MakeContext(Traceparent(), std::string(spanName), (Flags & 1) != 0);
}

// Flags as two lower-case hex digits: 1 gives "01".
std::string TraceContext::Traceparent() const { return ozk::Sprintf("00-%s-%s-%02x", TraceId, SpanId, Flags); }

void TraceContext::Attr(std::string key, std::string value) { Attrs.insert_or_assign(std::move(key), std::move(value)); }

ozk::Err TraceContext::SetState(std::string_view key, std::string_view value) {
  const auto b = key.find_first_not_of(" \t\r\n\v\f");
  key = b == std::string_view::npos ? std::string_view() : key.substr(b, key.find_last_not_of(" \t\r\n\v\f") - b + 1);
  // The key is split at its first '@' into a tenant-id (1..241 characters) and a system-id
  // (1..14); without '@' it is a simple key of 1..256. A second '@' falls into the system-id,
  // where KeyChar refuses it.
  if (const auto at = key.find('@'); at != std::string_view::npos) {
    if (ozk::Err e = CheckKey(key.substr(0, at), 241, "tenant-id")) return e;
    if (ozk::Err e = CheckKey(key.substr(at + 1), 14, "system-id")) return e;
  } else if (ozk::Err e = CheckKey(key, 256, "simple-key")) {
    return e;
  }
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty() || value.size() > 256) return ozk::Error("tracestate: length of value must be between 1 and 256");
  // Accepts printable ASCII 0x20..0x7E except ',' and '='. A UTF-8 byte such as 0xC3 is refused.
  for (const char c : value) {
    const auto u = std::uint8_t(c);
    if (u < 0x20 || u > 0x7E || c == ',' || c == '=')
      return ozk::Errorf("tracestate value contains invalid character 0x%02X", unsigned(u));
  }
  // All checks come before the lock, so a refused entry leaves states_ and max_ untouched.
  const std::lock_guard lock(mu_);
  // Every accepted call raises the stamp, replacements included, so a replaced key gets the
  // highest stamp and sorts first.
  ++max_;
  states_.insert_or_assign(std::string(key), State{std::string(key), std::string(value), max_});
  return {};
}

std::string TraceContext::GetState(std::string_view key) const {
  const std::lock_guard lock(mu_);
  const auto it = states_.find(key);
  return it == states_.end() ? std::string() : it->second.val;
}

std::string TraceContext::TraceState() const {
  std::vector<State> pairs;
  {
    const std::lock_guard lock(mu_);
    for (const auto& [k, s] : states_) pairs.push_back(s);
  }
  // Sorts by descending stamp. After a=1, b=2, a=3 the stamps are a:3 and b:2, giving "a=3,b=2".
  // The copy was taken under the lock, so sorting happens outside it.
  std::ranges::sort(pairs, [](const State& a, const State& b) { return a.ord > b.ord; });
  std::string out;
  for (const auto& s : pairs) {
    if (!out.empty()) out += ',';
    out += s.key;
    out += '=';
    out += s.val;
  }
  return out;
}

net::ClientRequest& TraceContext::Inject(net::ClientRequest& req) const {
  req.header.Set("Traceparent", Traceparent());
  if (std::string state = TraceState(); !state.empty()) req.header.Set("Tracestate", std::move(state));
  return req;
}

std::pair<net::ClientRequest, ozk::Err> TraceContext::NewRequest(std::string method, std::string url,
                                                                std::string body) const {
  net::ClientRequest req;
  if (!IsToken(method)) return {std::move(req), ozk::Errorf("net/http: invalid method %q", method)};
  const auto scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0 || scheme + 3 >= url.size())
    return {std::move(req), ozk::Errorf("parse %q: missing protocol scheme or host", url)};
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  Inject(req);
  return {std::move(req), {}};
}

// Clear runs after f returns, so f sees every field, but anything f keeps a reference to is
// emptied afterwards.
void TraceContext::End(const std::function<void(TraceContext&)>& f) {
  EndTime = Now();
  if (f) f(*this);
  Clear();
}

// Resets every field, so a pooled context starts like a new one and its stamp counter starts again
// at 0.
void TraceContext::Clear() {
  Service.reset();
  Attrs.clear();
  Request = nullptr;
  Reply.reset();
  Args = nullptr;
  Route.clear();
  SpanId.clear();
  SpanName.clear();
  TraceId.clear();
  ParentSpanId.clear();
  {
    const std::lock_guard lock(mu_);
    states_.clear();
    max_ = 0;
  }
  StartTime = EndTime = 0;
  Flags = 0;
}

TraceContext* ApiOnEnter(net::Request& r, std::string_view route) {
  // With no sampler set, the request is traced but not sampled. Any answer other than 0 or 1
  // attaches nothing, and GetTraceContext then stays null.
  const int decision = TraceSampler ? TraceSampler(r) : 0;
  if (decision != 0 && decision != 1) return nullptr;
  std::string name = r.Method();
  name += ' ';
  name += r.Path();
  // The span is named "method path", such as "GET /x". A missing or malformed header starts a new
  // trace.
  TracePtr t = MakeContext(r.Header().Get("Traceparent"), std::move(name), decision == 1);
  t->Request = &r;
  t->Service = TraceService;
  t->Route = std::string(route);
  // The handle moves into the request's Slot and lives there until ApiOnExit resets it; the
  // returned raw pointer is valid only until then.
  Slot& slot = r.Ext<Slot>();
  slot.ctx = std::move(t);
  return slot.ctx.get();
}

void ApiOnExit(net::Request& r, std::optional<internal::Reply> reply) {
  Slot& slot = r.Ext<Slot>();
  // Requests the sampler declined have no context.
  if (!slot.ctx) return;
  // The reply is moved in before the hook runs, so the hook sees it. End then empties the context,
  // and reset returns it to the pool.
  slot.ctx->End([&](TraceContext& t) {
    t.Reply = std::move(reply);
    if (TraceEndHook) TraceEndHook(t);
  });
  slot.ctx.reset();
}

TraceContext* GetTraceContext(net::Request& r) { return r.Ext<Slot>().ctx.get(); }

}  // namespace vusk
