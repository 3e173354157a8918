/*
 * Tests trace contexts through the public functions: traceparent parsing, contexts that ApiOnEnter
 * starts with and without a valid header, child spans and sampler refusal. It also covers the
 * tracestate key and value checks, entry order with Inject and NewRequest, and what End hands over
 * and then empties. Start installs a sampler that always answers 1, so the global TraceSampler
 * stays changed for later tests unless one replaces it.
 */
#include "vusk/trace.h"

#include <gtest/gtest.h>

#include <regex>

namespace vusk {
namespace {

// A request with its trace context; the context lives as long as the
// request.
struct Traced {
  // Held on the heap so the request's address, kept in the context's Request, stays fixed when
  // Traced is moved out of Start.
  std::unique_ptr<net::Request> r;
  TraceContext* t = nullptr;
  // Lets tests reach context fields as t->Field.
  TraceContext* operator->() const { return t; }
};

// Every call overwrites TraceSampler, so flags come from this sampler whenever the header is
// missing or invalid.
Traced Start(const char* traceparent = nullptr) {
  Traced out{std::make_unique<net::Request>("GET", "/x?q=1")};
  if (traceparent) out.r->Header().Set("Traceparent", traceparent);
  TraceSampler = [](const net::Request&) { return 1; };
  out.t = ApiOnEnter(*out.r, "/x");
  // The context ApiOnEnter returns must be the one attached to the request.
  EXPECT_EQ(out.t, GetTraceContext(*out.r));
  return out;
}

TEST(Trace, Traceparent) {
  // Upper-case hex is accepted and lowered, and flags "fF" give 255. Version "01", a 31-digit
  // trace id, one-digit flags, a 'g', a trailing "-" and empty text are all refused.
  const struct {
    const char* text;
    bool ok;
    const char* trace;
    const char* parent;
    int flags;
  } cases[] = {
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-01", true, "4bf92f3577b34da6a3ce929d0e0e4736",
       "00f067aa0ba902b7", 1},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-fF", true, "4bf92f3577b34da6a3ce929d0e0e4736",
       "00f067aa0ba902b7", 255},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false, "", "", 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01", false, "", "", 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-1", false, "", "", 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e473g-00f067aa0ba902b7-01", false, "", "", 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-", false, "", "", 0},
      {"", false, "", "", 0},
  };
  for (const auto& c : cases) {
    std::string trace, parent;
    std::uint8_t flags = 0;
    EXPECT_EQ(MatchTraceparent(c.text, &trace, &parent, &flags), c.ok) << c.text;
    // On refusal the outputs are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(trace, c.trace);
    EXPECT_EQ(parent, c.parent);
    EXPECT_EQ(flags, c.flags);
  }
}

TEST(Trace, ContextsFromRequests) {
  const std::regex hex16("[0-9a-f]{16}"), hex32("[0-9a-f]{32}");
  // A valid header keeps its trace and parent ids, lower-cased, while the span id is new.
  const Traced given = Start("00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-01");
  EXPECT_EQ(given->TraceId, "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(given->ParentSpanId, "00f067aa0ba902b7");
  EXPECT_TRUE(std::regex_match(given->SpanId, hex16));
  EXPECT_EQ(given->SpanName, "GET /x");
  EXPECT_EQ(given->Route, "/x");
  EXPECT_EQ(given->Request, given.r.get());
  EXPECT_EQ(given->Traceparent(), "00-4bf92f3577b34da6a3ce929d0e0e4736-" + given->SpanId + "-01");

  // Version 01 fails to match, so the trace id is fresh, there is no parent, and flags come from
  // the sampler's 1.
  const Traced fresh = Start("01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
  EXPECT_TRUE(std::regex_match(fresh->TraceId, hex32));
  EXPECT_NE(fresh->TraceId, "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(fresh->ParentSpanId, "");
  EXPECT_EQ(fresh->Flags, 1);  // from the sampler

  // The child takes given's span as parent, keeps its trace id and flags, and belongs to no
  // request.
  const TracePtr child = given->NewChild("lookup");
  EXPECT_EQ(child->TraceId, given->TraceId);
  EXPECT_EQ(child->ParentSpanId, given->SpanId);
  EXPECT_NE(child->SpanId, given->SpanId);
  EXPECT_EQ(child->Flags, given->Flags);
  EXPECT_EQ(child->SpanName, "lookup");
  EXPECT_EQ(child->Request, nullptr);
  EXPECT_GT(child->StartTime, 0);

  net::Request declined("GET", "/x");
  // 2 is neither 0 nor 1, so no context is made.
  TraceSampler = [](const net::Request&) { return 2; };
  EXPECT_EQ(ApiOnEnter(declined, "/x"), nullptr);
  EXPECT_EQ(GetTraceContext(declined), nullptr);
}

TEST(Trace, SetStateChecks) {
  const std::string long241(241, 'a'), long242(242, 'a'), long256(256, 'a'), long257(257, 'a');
  // Covers boundaries: a 241-character tenant-id and a 256-character key or value pass, and one
  // more character fails; a 14-character system-id passes and 15 fails. Errors show the first bad
  // byte in hex, such as '=' as 0x3D.
  const struct {
    std::string key, value;
    const char* error;  // empty: accepted
  } cases[] = {
      {"vendor@sys", "x=1", "tracestate value contains invalid character 0x3D"},
      {"Vendor", "x", "tracestate key must start with a digit or lowercase letter"},
      {"vendor@sys456789012345", "x", "tracestate: length of 'system-id' must be between 1 and 14"},
      {"vendor@", "x", "tracestate: length of 'system-id' must be between 1 and 14"},
      {long242 + "@s", "x", "tracestate: length of 'tenant-id' must be between 1 and 241"},
      {long257, "x", "tracestate: length of 'simple-key' must be between 1 and 256"},
      {"  ", "x", "tracestate: length of 'simple-key' must be between 1 and 256"},
      {"a#b", "x", "tracestate key contains invalid character 0x23"},
      {"a b", "x", "tracestate key contains invalid character 0x20"},
      {"k", "", "tracestate: length of value must be between 1 and 256"},
      {"k", "   ", "tracestate: length of value must be between 1 and 256"},
      {"k", long257, "tracestate: length of value must be between 1 and 256"},
      {"k", "a,b", "tracestate value contains invalid character 0x2C"},
      {"k", "a\x7f", "tracestate value contains invalid character 0x7F"},
      {"k", "\xc3\xa9", "tracestate value contains invalid character 0xC3"},
      {long241 + "@s", "x", ""},
      {long256, "x", ""},
      {" 0k_-*/z ", "v a  ", ""},
      {"t@sys45678901234", long256, ""},
  };
  // All cases share one context; only accepted entries are stored.
  const Traced t = Start();
  for (const auto& c : cases) {
    const ozk::Err err = t->SetState(c.key, c.value);
    EXPECT_EQ(std::string(err.Text()), c.error) << c.key << " = " << c.value;
  }
  // The key was stored trimmed and the value without trailing spaces, while lookup is exact. "k"
  // was only ever refused, so it is absent.
  EXPECT_EQ(t->GetState("0k_-*/z"), "v a");
  EXPECT_EQ(t->GetState(" 0k_-*/z "), "");
  EXPECT_EQ(t->GetState("k"), "");
}

TEST(Trace, StateOrderAndInject) {
  const Traced t = Start("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  net::ClientRequest bare;
  t->Inject(bare);
  EXPECT_EQ(bare.header.Get("Traceparent"), t->Traceparent());
  // No entries yet, so Inject sets no Tracestate header.
  EXPECT_FALSE(bare.header.Has("Tracestate"));
  EXPECT_EQ(t->TraceState(), "");

  ASSERT_FALSE(t->SetState("a", "1"));
  ASSERT_FALSE(t->SetState("b", "2"));
  // Setting "a" again replaces its value and moves it ahead of "b".
  ASSERT_FALSE(t->SetState("a", "3"));
  EXPECT_EQ(t->TraceState(), "a=3,b=2");

  auto [req, err] = t->NewRequest("POST", "http://127.0.0.1:1/x", "body");
  ASSERT_FALSE(err);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, "body");
  EXPECT_EQ(req.header.Get("Traceparent"), t->Traceparent());
  EXPECT_EQ(req.header.Get("Tracestate"), "a=3,b=2");
  // A method with a space and a URL without scheme are refused.
  EXPECT_TRUE(t->NewRequest("BAD METHOD", "http://h/", "").second);
  EXPECT_TRUE(t->NewRequest("GET", "/relative", "").second);
}

TEST(Trace, EndHandsOverThenEmpties) {
  const Traced t = Start();
  t->Attr("user", "alice");
  ASSERT_FALSE(t->SetState("a", "1"));
  std::int64_t seenEnd = 0;
  std::string seenState;
  // The hook runs before the context is emptied, so it sees the time, state and attribute.
  t->End([&](TraceContext& c) {
    seenEnd = c.EndTime;
    seenState = c.TraceState() + " " + c.Attrs.at("user");
  });
  EXPECT_GE(seenEnd, t->StartTime);
  EXPECT_EQ(seenState, "a=1 alice");
  // The request's Slot still holds the context, so its emptied fields can be read here.
  EXPECT_EQ(t->TraceId, "");
  EXPECT_TRUE(t->Attrs.empty());
  EXPECT_EQ(t->TraceState(), "");
  EXPECT_EQ(t->EndTime, 0);
  // The counter starts again: a fresh entry is the only one.
  ASSERT_FALSE(t->SetState("b", "2"));
  EXPECT_EQ(t->TraceState(), "b=2");
}

}  // namespace
}  // namespace vusk
