// Trace context in the manner of W3C Trace Context: every request that
// reaches a handler gets a trace id, a span id of its own, the caller's
// span id when it sent a Traceparent header, flags, times, attributes and a
// tracestate list. Actions find it with GetTraceContext, start child spans
// and pass the trace on to outgoing requests with Inject.
//
// Contexts are recycled: a context handle (TracePtr) returns its context
// to a process-wide pool when dropped, and End empties it first. Nothing
// may keep a context after its request's end hook returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/client.h"
#include "net/request.h"
#include "ozk/error.h"
#include "vusk/arg/args.h"
#include "vusk/internal/reply.h"

namespace vusk {

struct ServiceInfo {
  std::string Name;
  std::string Address;
  std::string Version;
  std::string Environ;
};

class TraceContext;

struct TraceRecycler {
  void operator()(TraceContext* t) const;
};
using TracePtr = std::unique_ptr<TraceContext, TraceRecycler>;

class TraceContext {
 public:
  std::shared_ptr<const ServiceInfo> Service;
  std::map<std::string, std::string> Attrs;
  net::Request* Request = nullptr;
  std::optional<internal::Reply> Reply;
  arg::Args* Args = nullptr;
  std::string Route;
  // 16 lower-case hex digits.
  std::string SpanId;
  // "GET /api/hosts".
  std::string SpanName;
  // 32 lower-case hex digits.
  std::string TraceId;
  // The caller's span id; empty when there is none.
  std::string ParentSpanId;

 private:
  // The tracestate entries, each stamped with a counter so that the
  // newest comes first; safe for use from several threads.
  struct State {
    std::string key, val;
    std::uint16_t ord = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, State, std::less<>> states_;
  std::uint16_t max_ = 0;

 public:
  // Nanoseconds since the Unix epoch.
  std::int64_t StartTime = 0;
  std::int64_t EndTime = 0;
  // Bit 0: sampled.
  std::uint8_t Flags = 0;

  // A context of the same trace with this span as its parent and a new span
  // id; attached to no request.
  TracePtr NewChild(std::string_view spanName) const;
  // "00-<trace id>-<span id>-<flags as two hex digits>".
  std::string Traceparent() const;
  void Attr(std::string key, std::string value);
  // Stores a tracestate entry after checking key and value; an existing key
  // is replaced and becomes the newest. Failures change nothing.
  ozk::Err SetState(std::string_view key, std::string_view value);
  // The value stored under exactly this key; "" when absent.
  std::string GetState(std::string_view key) const;
  // "key=value" pairs, newest first, joined with ","; "" when empty.
  std::string TraceState() const;
  // Sets Traceparent and, when not empty, Tracestate on the request.
  net::ClientRequest& Inject(net::ClientRequest& req) const;
  // A new outgoing request with the trace injected. A method that is no
  // HTTP token or a URL without scheme and host is refused.
  std::pair<net::ClientRequest, ozk::Err> NewRequest(std::string method, std::string url, std::string body) const;
  // Sets EndTime, calls `f` with the context when given, then empties the
  // context entirely. The context must not be used afterwards.
  void End(const std::function<void(TraceContext&)>& f = nullptr);

 private:
  friend struct TraceRecycler;
  void Clear();
};

// Per request: 0 trace, not sampled; 1 trace, sampled; anything else no
// trace context. The default samples one request in a hundred.
using Sampler = std::function<int(const net::Request&)>;

// Process-wide settings, set at start-up before requests are served.
extern Sampler TraceSampler;
extern std::function<void(TraceContext&)> TraceEndHook;
extern std::shared_ptr<const ServiceInfo> TraceService;

// Starts the request's trace context and attaches it to the request; null
// when the sampler declines. The dispatcher calls it before the language
// is chosen.
TraceContext* ApiOnEnter(net::Request& r, std::string_view route);
// Ends the request's context, if any: it receives the reply, the end hook
// sees it, and it goes back to the pool.
void ApiOnExit(net::Request& r, std::optional<internal::Reply> reply);
// The context attached to the request, or null.
TraceContext* GetTraceContext(net::Request& r);

// The traceparent pattern, compiled once.
bool MatchTraceparent(std::string_view text, std::string* traceId, std::string* spanId, std::uint8_t* flags);

}  // namespace vusk
