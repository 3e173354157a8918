// The dispatcher through real HTTP requests on loopback.
#include "vusk/api/api.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include "net/client.h"
#include "net/server.h"
#include "vusk/internal/panic.h"
#include "vusk/param/checkers.h"
#include "vusk/trace.h"

namespace vusk {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using param::Int;

// What actions report back: the typed values and the extras they saw.
Result Echo(arg::Args& a, net::ResponseWriter&, net::Request&) {
  // Each of the three string names that arrived becomes a list of strings, so supplied values show
  // as ["abc"]. Names that did not arrive are left out, which is why the expected envelopes list
  // only what a case sent. Extras, the raw names no parameter claims, appear only when there is at
  // least one.
  Json data = Json::object();
  for (const char* name : {"token", "cookie", "dialog"})
    if (a.Has(name)) data[name] = arg::Gets<std::string>(a, name);
  // pid is read as a list of Int, so a form value of "0x10" reaches the answer as [16] in the form
  // body case.
  if (a.Has("pid")) data["pid"] = arg::Gets<Int>(a, "pid");
  if (!a.Extras().empty()) data["extras"] = a.Extras();
  return Reply(200).WithData(std::move(data));
}

// LogPanic's reports, as the dispatcher's worker threads make them.
struct Panics {
  // Guards both vectors, because reports arrive from several worker threads at once; texts[i] and
  // frames[i] always come from the same report.
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<std::vector<std::string>> frames;
};

// A function-local static lets the captureless LogPanic lambda reach shared state. It lives for
// the whole test process, so every test that raises failures adds to it, and
// RaisedFailuresAreLoggedWithFrames clears it before counting.
Panics& Logged() {
  static Panics p;
  return p;
}

// Recurses depth times before throwing, so Fails(2) raises from a few nested calls in this file;
// the logged frames can then be checked to start here and to hold at least three entries.
void Fails(int depth) {
  if (depth == 0) throw ozk::Error("disk on fire");
  Fails(depth - 1);
}

// A server on 127.0.0.1 with the test endpoints on a route table of its own.
class Served {
 public:
  // Installs the process-wide LogPanic and DefaultCORSHandler hooks, then registers every test
  // endpoint on router_ only. A second Served in a later test sets the same hooks again, and its
  // routes do not collide with those of another Served.
  Served() {
    // The lock is needed because the dispatcher reports from its worker threads and several
    // reports may arrive together.
    internal::LogPanic = [](std::string_view text, const std::vector<std::string>& frames) {
      const std::lock_guard lock(Logged().mu);
      Logged().texts.emplace_back(text);
      Logged().frames.push_back(frames);
    };
    // These parameter objects are shared by the three /auth handlers. cookie is required, so a GET
    // /auth without it answers with the missing-argument envelope that Languages checks.
    const auto cookie = param::New<std::string>("cookie").IsRequired().WithHelp("COOKIE");
    const auto dialog = param::New<std::string>("dialog");
    const auto pid = param::New<Int>("pid").IsRequired().WithHelp("Escort的进程ID");
    // HEAD on this endpoint expects Allow "DELETE, GET, POST": the three registered methods, in
    // sorted order.
    Register(api::New("/auth").WithHandlers(
                 handler::GET(cookie, dialog).WithActions(Echo),
                 handler::POST(cookie, dialog, param::New<std::string>("login"), param::New<std::string>("token"), pid)
                     .WithActions(Echo),
                 handler::DELETE(cookie, pid).WithActions(Echo)),
             router_);
    // A factory rather than one value, so each of the three endpoints gets its own handler. "*"
    // takes every method, and MaxBytes(8) makes a 9-byte token fail with the "checker with rule"
    // answer.
    const auto values = [] {
      return handler::New("*", param::New<std::string>("token").WithCheckers(param::MaxBytes(8)),
                          param::New<Int>("pid"), param::New<std::string>("dialog"))
          .WithActions(Echo);
    };
    // With no wildcard, token comes only from query, body or header.
    Register(api::New("/values").WithHandlers(values()), router_);
    // The {token} wildcard supplies token from the path, which outranks query and header ("path
    // beats query and header").
    Register(api::New("/values/{token}").WithHandlers(values()), router_);
    // WithRawJSONBody keeps the JSON body's members out of the raw values, so only pid from the
    // query reaches the handler.
    Register(api::New("/rawjson").WithRawJSONBody().WithHandlers(values()), router_);
    // Used for endpoints without their own hook; the OPTIONS /auth case expects its "*" even
    // though no handler serves OPTIONS.
    cors::DefaultCORSHandler = [](net::ResponseWriter& w, net::Request&) {
      w.Header().Set("Access-Control-Allow-Origin", "*");
    };
    // The own hook copies the request's Origin. The PUT case still gets that header with a 405,
    // showing the hook runs before method selection.
    Register(api::New("/cors")
                 .WithCORSHandler([](net::ResponseWriter& w, net::Request& r) {
                   w.Header().Set("Access-Control-Allow-Origin", std::string(r.Header().Get("Origin")));
                 })
                 .WithHandlers(handler::GET().WithActions(Echo)),
             router_);
    // GET goes to its own handler, and any other method reaches "*". HEAD lists only GET in Allow,
    // so the "*" handler is not counted there.
    Register(api::New("/star").WithHandlers(
                 handler::GET().WithActions([](arg::Args&, net::ResponseWriter&, net::Request&) -> Result {
                   return Reply(200).WithData("get");
                 }),
                 handler::New("*").WithActions([](arg::Args&, net::ResponseWriter&, net::Request& r) -> Result {
                   // Reports the method it was called with, so the PUT case expects "star PUT".
                   return Reply(200).WithData("star " + r.Method());
                 })),
             router_);
    // Handlers without actions answer from their reply spec. GET serves its first example with
    // "(Mock data. Backend not implemented)" added to its help. POST has no example and gets 501
    // Not Implemented.
    Register(api::New("/mock").WithHandlers(
                 handler::GET().WithReplySpec(Reply(200).WithData(Json{{"a", 1}}).WithHelp("ok"), Reply(404)),
                 handler::POST()),
             router_);
    // The mode query value picks one kind of failure; each branch matches one case in Rules or
    // RaisedFailuresAreLoggedWithFrames. The POST handler's two actions both hand the Args on and
    // none answers, which yields "action chain broken".
    Register(api::New("/fail").WithHandlers(
                 handler::GET(param::New<std::string>("mode"))
                     .WithActions([](arg::Args& a, net::ResponseWriter&, net::Request&) -> Result {
                       const std::string mode = arg::Get<std::string>(a, "mode");
                       // A thrown Reply is sent as that reply (code 403, its help as mesg) and is
                       // not logged as a failure.
                       if (mode == "reply") throw Reply(403).WithHelp("no entry");
                       // An ozk::Error raised from deeper calls gets the generic technical-issue
                       // message and is logged with its frames.
                       if (mode == "text") Fails(2);
                       // Logged like the case above; it is the second text that RaisedFailures
                       // expects.
                       if (mode == "std") throw std::runtime_error("plain failure");
                       // Returned rather than thrown, the error becomes code 500 with its own text
                       // as mesg and no data member.
                       if (mode == "error") return ozk::Error("bad input");
                       // A raised 501 makes the dispatcher serve this handler's reply spec, the
                       // 202 "later" example.
                       if (mode == "mock") throw Reply(501);
                       // Reading a string parameter as Int fails and is answered with the generic
                       // 500 message.
                       if (mode == "type") (void)arg::Get<Int>(a, "mode");
                       return nullptr;
                     })
                     .WithReplySpec(Reply(202).WithData("later")),
                 handler::POST().WithActions([](arg::Args& a, net::ResponseWriter&, net::Request&) -> Result { return a; },
                                             [](arg::Args& a, net::ResponseWriter&, net::Request&) -> Result { return a; })),
             router_);
    // WithRawReply makes failures plain-text answers whose HTTP status is the failure code, with
    // the message repeated in X-Vusk-Mesg. The POST action's message holds a line break; its
    // expected body and header are one single-line string instead.
    Register(api::New("/raw").WithHandlers(
                 handler::GET(param::New<std::string>("cookie").IsRequired(), param::New<Int>("n"))
                     .WithRawReply()
                     .WithActions([](arg::Args&, net::ResponseWriter&, net::Request&) -> Result {
                       // Raw data is sent as is, typed application/octet-stream, with an empty
                       // X-Vusk-Mesg.
                       return RawReply(200).WithData("abc");
                     }),
                 handler::POST().WithRawReply().WithActions(
                     [](arg::Args&, net::ResponseWriter&, net::Request&) -> Result { throw std::runtime_error("raw\nfail"); })),
             router_);
    // The action writes status, header and body itself and returns nullptr; the dispatcher then
    // adds nothing, so the case sees exactly 202, text/plain and "by hand".
    Register(api::New("/self").WithHandlers(
                 handler::GET().WithActions([](arg::Args&, net::ResponseWriter& w, net::Request&) -> Result {
                   w.Header().Set("Content-Type", "text/plain");
                   w.WriteHeader(202);
                   w.Write("by hand");
                   return nullptr;
                 })),
             router_);
    // EnableGZIP compresses only GET answers whose request accepts gzip; the POST handler is there
    // to show POST stays uncompressed.
    Register(api::New("/gz").EnableGZIP().WithHandlers(
                 handler::GET().WithActions([](arg::Args&, net::ResponseWriter&, net::Request&) -> Result {
                   // 5000 identical bytes make an answer that gzip shrinks to under 1000 bytes,
                   // which the Gzip test checks.
                   return Reply(200).WithData(std::string(5000, 'z'));
                 }),
                 handler::POST().WithActions([](arg::Args&, net::ResponseWriter&, net::Request&) -> Result {
                   return Reply(200).WithData("posted");
                 })),
             router_);
    // The access rule allows this /16 network; loopback also passes in every case. GET's second
    // argument true trusts X-Forwarded-For, and POST's false ignores it and judges the peer
    // address.
    auto range = std::make_shared<NetRange>(NetRange::FromCIDRs({"10.1.0.0/16"}));
    Register(api::New("/acl").WithHandlers(handler::GET().WithAccessControl(range, true).WithActions(Echo),
                                           handler::POST().WithAccessControl(range, false).WithActions(Echo)),
             router_);
    // As RateLimits expects: GET lets two requests through and refuses the third; POST with a
    // second argument of 0 refuses the very first request; DELETE with a first argument of 0 and
    // 10 as the second lets five through.
    Register(api::New("/rate").WithHandlers(handler::GET().WithRateLimit(0.01, 2).WithActions(Echo),
                                            handler::POST().WithRateLimit(5, 0).WithActions(Echo),
                                            handler::DELETE().WithRateLimit(0, 10).WithActions(Echo)),
             router_);
    Register(api::New("/trace").WithHandlers(
                 handler::GET(param::New<std::string>("x")).WithActions([](arg::Args& a, net::ResponseWriter&,
                                                                           net::Request& r) -> Result {
                   // The context is null when the sampler decided against one, and the answer is
                   // then "none".
                   TraceContext* t = GetTraceContext(r);
                   if (!t) return Reply(200).WithData("none");
                   // The test expects false for this key and value; the pair then appears in the
                   // injected Tracestate header.
                   EXPECT_FALSE(t->SetState("vendor", "v1"));
                   // Inject writes this request's context into an outgoing request, so the answer
                   // shows what a call to a peer would carry.
                   net::ClientRequest out;
                   t->Inject(out);
                   // "args" is true only when the context points at the same Args the action
                   // received.
                   return Reply(200).WithData(Json{{"trace", t->TraceId},
                                                   {"parent", t->ParentSpanId},
                                                   {"span", t->SpanId},
                                                   {"flags", t->Flags},
                                                   {"name", t->SpanName},
                                                   {"route", t->Route},
                                                   {"args", t->Args == &a},
                                                   {"traceparent", std::string(out.header.Get("Traceparent"))},
                                                   {"tracestate", std::string(out.header.Get("Tracestate"))}});
                 })),
             router_);

    // Port 0 lets the system pick a free port; Do reads the real one back through Addr().
    net::ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    // std::ref hands the server this router rather than a copy, so the routes registered above are
    // the ones served.
    opts.handler = std::ref(router_);
    server_ = std::make_unique<net::Server>(std::move(opts));
    // Listening before the thread starts means requests can connect as soon as the constructor
    // returns; a failure throws so the test stops at once.
    if (ozk::Err err = server_->Listen()) throw std::runtime_error(err.what());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Shutdown, bounded by two seconds, lets Serve return before the join. Members are then
  // destroyed in reverse order: thread, server, router, so the router outlives the server that
  // uses it.
  ~Served() {
    server_->Shutdown(2s);
    thread_.join();
  }
  // The serving thread holds this, so a copy would point at the wrong object.
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // Builds the URL from the server's real address and waits for the full answer.
  net::ClientResponse Do(std::string method, const std::string& target, net::Headers header = {},
                         std::string body = {}) const {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = "http://" + server_->Addr() + target;
    req.header = std::move(header);
    req.body = std::move(body);
    return net::Do(req);
  }

 private:
  net::Router router_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
};

// Uses Add, not Set, so a name may be given more than once.
net::Headers H(std::initializer_list<std::pair<const char*, const char*>> fields) {
  net::Headers h;
  for (const auto& [k, v] : fields) h.Add(k, v);
  return h;
}

// windowBits 15 + 16 tells zlib to expect a gzip wrapper. Each pass appends the bytes it produced;
// the loop ends when inflate returns anything but Z_OK, which must be Z_STREAM_END for a complete
// stream.
std::string Inflate(const std::string& gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// status is the HTTP status. Envelope answers keep HTTP 200 and carry their failure in "code", so
// many cases pair 200 with code 400 or 500.
struct Case {
  const char* name;
  const char* method;
  std::string target;
  net::Headers header;
  std::string body;
  int status;
  // The envelope (JSON answers, compared as parsed JSON) or the exact body.
  std::string want;
  std::vector<std::pair<const char*, const char*>> wantHeaders = {};
};

// A JSON answer is compared parsed, so member order and spaces do not matter, but its text must
// still end with "}\n". Any other answer must match byte for byte. Each listed header is compared
// by value.
void Check(const Served& s, const Case& c) {
  SCOPED_TRACE(c.name);
  const net::ClientResponse resp = s.Do(c.method, c.target, c.header, c.body);
  EXPECT_EQ(resp.status, c.status);
  if (resp.header.Get("Content-Type") == "application/json") {
    EXPECT_EQ(nlohmann::json::parse(resp.body), nlohmann::json::parse(c.want)) << resp.body;
    EXPECT_TRUE(resp.body.ends_with("}\n")) << resp.body;
  } else {
    EXPECT_EQ(resp.body, c.want);
  }
  for (const auto& [k, v] : c.wantHeaders) EXPECT_EQ(resp.header.Get(k), v) << k;
}

TEST(Dispatch, Rules) {
  const Served s;
  // Sent only with the /self request, whose answer it must leave unchanged.
  const std::string tp = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  // The raw value cases show names from query, headers, form and JSON lowered, with an X- header
  // prefix dropped (X-Token gives token, x-Extra the extra "extra"), while cookie names stay as
  // sent. PID=1&pid=2 leaves only 2. JSON null gives "", a nested object keeps its JSON text, and
  // a list body fails in parseArgs with code 500.
  const Case cases[] = {
      // Methods.
      {"PUT without handler", "PUT", "/auth", {}, "", 405, "Method Not Allowed\n",
       {{"Content-Type", "text/plain; charset=utf-8"}}},

      {"star takes other methods", "PUT", "/star", {}, "", 200, R"J({"code":200,"data":"star PUT"})J"},
      {"own handler before star", "GET", "/star", {}, "", 200, R"J({"code":200,"data":"get"})J"},
      // Raw values and their precedence.
      {"header supplies", "GET", "/values", H({{"X-Token", "abc"}}), "", 200,
       R"J({"code":200,"data":{"token":["abc"]}})J"},
      {"query beats header", "GET", "/values?token=q", H({{"X-Token", "abc"}}), "", 200,
       R"J({"code":200,"data":{"token":["q"]}})J"},
      {"path beats query and header", "GET", "/values/p?token=q", H({{"X-Token", "abc"}}), "", 200,
       R"J({"code":200,"data":{"token":["p"]}})J"},
      {"names normalised, extras kept as sent", "GET", "/values?PID=1&pid=2&Other=x", H({{"x-Extra", "e"}}), "", 200,
       R"J({"code":200,"data":{"pid":[2],"extras":{"extra":["e"],"other":["x"]}}})J"},
      {"cookie names are not normalised", "GET", "/auth", H({{"Cookie", "Dialog=d1; cookie=c1"}}), "", 200,
       R"J({"code":200,"data":{"cookie":["c1"],"extras":{"Dialog":["d1"]}}})J"},
      {"form body", "POST", "/values?dialog=q", H({{"Content-Type", "application/x-www-form-urlencoded"}}),
       "Token=f&pid=0x10", 200, R"J({"code":200,"data":{"token":["f"],"dialog":["q"],"pid":[16]}})J"},
      {"multipart body", "POST", "/values",
       H({{"Content-Type", "multipart/form-data; boundary=XyZ"}}),
       "--XyZ\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nmp\r\n--XyZ--\r\n", 200,
       R"J({"code":200,"data":{"token":["mp"]}})J"},
      {"JSON members", "POST", "/values", H({{"Content-Type", "application/json; charset=utf-8"}}),
       R"J({"PID": 7, "token": ["a","b"], "dialog": {"x": [1, "\u00e9"]}, "n": null, "s": "t\u0041"})J", 200,
       R"J({"code":200,"data":{"token":["a","b"],"dialog":["{\"x\": [1, \"\\u00e9\"]}"],"pid":[7],
           "extras":{"n":[""],"s":["tA"]}}})J"},
      {"JSON body with empty body", "POST", "/values", H({{"Content-Type", "application/json"}}), "", 200,
       R"J({"code":200,"data":{}})J"},
      {"JSON body that is a list", "POST", "/values?a=1", H({{"Content-Type", "application/json"}}), "[1]", 200,
       R"J({"code":500,"data":{"func":"parseArgs","method":"POST","uri":"/values?a=1"},
           "mesg":"json: cannot unmarshal array into an object"})J"},
      {"JSON body cut short", "POST", "/values", H({{"Content-Type", "application/json"}}), R"J({"a":)J", 200,
       R"J({"code":500,"data":{"func":"parseArgs","method":"POST","uri":"/values"},
           "mesg":"json: unexpected end of JSON input"})J"},
      {"raw JSON body left alone for other types", "POST", "/values", H({{"Content-Type", "text/plain"}}),
       R"J({"token":"x"})J", 200, R"J({"code":200,"data":{}})J"},
      {"JSON body kept out by the endpoint", "POST", "/rawjson?pid=1", H({{"Content-Type", "application/json"}}),
       R"J({"token":"x"})J", 200, R"J({"code":200,"data":{"pid":[1]}})J"},
      // CORS hooks run first, whatever comes next.
      {"own CORS hook", "PUT", "/cors", H({{"Origin", "https://a.example"}}), "", 405, "Method Not Allowed\n",
       {{"Access-Control-Allow-Origin", "https://a.example"}}},
      {"default CORS hook", "OPTIONS", "/auth", {}, "", 200, "", {{"Access-Control-Allow-Origin", "*"}}},
      // Missing and malformed parameters.
      {"missing required", "GET", "/auth", {}, "", 200,
       R"J({"code":400,"data":"","mesg":"missing required argument 'cookie'"})J"},
      {"malformed integer", "DELETE", "/auth?cookie=c&pid=abc", {}, "", 200,
       R"J({"code":400,"data":"","mesg":"argument 'pid' is not valid (parsing \"abc\": invalid syntax)"})J"},
      {"checker with rule", "GET", "/values?token=123456789", {}, "", 200,
       R"J({"code":400,"data":"length (9) greater than max (8 bytes) (arg: token)","mesg":"length at most 8 bytes"})J"},
      {"raw handler missing", "GET", "/raw", {}, "", 400, "missing required argument 'cookie'",
       {{"X-Vusk-Mesg", "missing required argument 'cookie'"}, {"Content-Type", "text/plain; charset=utf-8"}}},
      {"raw handler malformed", "GET", "/raw?cookie=c&n=1x", {}, "", 400,
       "argument 'n' is not valid (parsing \"1x\": invalid syntax)",
       {{"X-Vusk-Mesg", "argument 'n' is not valid (parsing \"1x\": invalid syntax)"}}},
      {"raw handler answers", "GET", "/raw?cookie=c", {}, "", 200, "abc",
       {{"Content-Type", "application/octet-stream"}, {"X-Vusk-Mesg", ""}}},
      // Mock answers.
      {"mock from the first example", "GET", "/mock", {}, "", 200,
       R"J({"code":200,"data":{"a":1},"mesg":"ok (Mock data. Backend not implemented)"})J"},
      {"no example: not implemented", "POST", "/mock", {}, "", 200, R"J({"code":501,"mesg":"Not Implemented"})J"},
      {"raised 501 gives the mock", "GET", "/fail?mode=mock", {}, "", 200,
       R"J({"code":202,"data":"later","mesg":"Mock data. Backend not implemented"})J"},
      // Failures.
      {"raised reply", "GET", "/fail?mode=reply", {}, "", 200, R"J({"code":403,"mesg":"no entry"})J"},
      {"raised text", "GET", "/fail?mode=text", {}, "", 200,
       R"J({"code":500,"data":"","mesg":"Request failed due to a technical issue. Please retry later or contact support."})J"},
      {"returned error", "GET", "/fail?mode=error", {}, "", 200, R"J({"code":500,"mesg":"bad input"})J"},
      {"wrong type asked", "GET", "/fail?mode=type", {}, "", 200,
       R"J({"code":500,"data":"","mesg":"Request failed due to a technical issue. Please retry later or contact support."})J"},
      {"broken chain", "POST", "/fail", {}, "", 200, R"J({"code":500,"mesg":"action chain broken"})J"},
      {"raw failure answer", "POST", "/raw", {}, "", 500, "cmF3CmZhaWw=", {{"X-Vusk-Mesg", "cmF3CmZhaWw="}}},
      {"action answers itself", "GET", "/self", H({{"Traceparent", tp.c_str()}}), "", 202, "by hand",
       {{"Content-Type", "text/plain"}}},
  };
  // All cases run in order against one server; none depends on another, apart from the shared
  // default CORS hook.
  for (const auto& c : cases) Check(s, c);
}

// With no HEAD handler the dispatcher answers 200 with Allow, a Date and no body. Content-Language
// is absent because language is only chosen after method selection.
TEST(Dispatch, AutomaticHead) {
  const Served s;
  // The IMF-fixdate form used by the HTTP Date header.
  const std::regex imf(R"J((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)J");
  const struct {
    const char* target;
    const char* allow;
  } cases[] = {{"/auth", "DELETE, GET, POST"}, {"/star", "GET"}};
  for (const auto& c : cases) {
    const net::ClientResponse resp = s.Do("HEAD", c.target);
    EXPECT_EQ(resp.status, 200) << c.target;
    EXPECT_EQ(resp.header.Get("Allow"), c.allow) << c.target;
    EXPECT_TRUE(std::regex_match(std::string(resp.header.Get("Date")), imf)) << resp.header.Get("Date");
    EXPECT_TRUE(resp.body.empty());
    EXPECT_FALSE(resp.header.Has("Content-Language")) << "no request past method selection";
  }
}

// Only non-Reply exceptions are logged: the thrown Reply request adds nothing. The store is
// cleared first because other tests in the process also log failures.
TEST(Dispatch, RaisedFailuresAreLoggedWithFrames) {
  const Served s;
  {
    const std::lock_guard lock(Logged().mu);
    Logged().texts.clear();
    Logged().frames.clear();
  }
  ASSERT_EQ(s.Do("GET", "/fail?mode=text").status, 200);
  ASSERT_EQ(s.Do("GET", "/fail?mode=std").status, 200);
  ASSERT_EQ(s.Do("GET", "/fail?mode=reply").status, 200);
  const std::lock_guard lock(Logged().mu);
  // Exactly two texts, in request order; the Reply raised by the third request is not among them.
  ASSERT_EQ(Logged().texts, (std::vector<std::string>{"disk on fire", "plain failure"}));
  // Frames of a failure made by ozk start where it was raised (here: in
  // this file, Fails being inlined or not), run-time frames left out.
  const auto& frames = Logged().frames[0];
  // At least three frames: the raising call and the callers above it.
  ASSERT_GE(frames.size(), 3u);
  // Each frame reads "(file:line) function"; frames inside std:: are dropped.
  const std::regex frame(R"J(\(.+:\d+\) .+)J");
  for (const auto& f : frames) {
    EXPECT_TRUE(std::regex_match(f, frame)) << f;
    EXPECT_EQ(f.find(") std::"), std::string::npos) << f;
  }
  // The first frame is in this file, where the error was raised.
  EXPECT_NE(frames[0].find("api_test.cpp:"), std::string::npos) << frames[0];
  // The dispatcher's Serve appears further up the stack.
  EXPECT_TRUE(std::ranges::any_of(frames, [](const std::string& f) {
    return f.find("vusk::api::API::Serve") != std::string::npos;
  }));
  // A std::runtime_error is logged with frames too.
  EXPECT_FALSE(Logged().frames[1].empty());
}

// zh-CN picks zh-Hans; no header, languages without texts, or an unparsable header all fall back
// to en.
TEST(Dispatch, Languages) {
  const Served s;
  const struct {
    const char* accept;
    const char* lang;
    const char* mesg;
  } cases[] = {
      {nullptr, "en", "missing required argument 'cookie'"},
      {"zh-CN,zh;q=0.9", "zh-Hans", "缺少必须参数'cookie'"},
      {"fr, de;q=0.5", "en", "missing required argument 'cookie'"},
      {";;;", "en", "missing required argument 'cookie'"},
  };
  for (const auto& c : cases) {
    net::Headers h;
    if (c.accept) h.Set("Accept-Language", c.accept);
    const net::ClientResponse resp = s.Do("GET", "/auth", h);
    EXPECT_EQ(resp.header.Get("Content-Language"), c.lang);
    EXPECT_EQ(Json::parse(resp.body)["mesg"], c.mesg);
  }
  // Failure answers, rules and checker texts speak Chinese too; the mock
  // note stays as written.
  const net::Headers zh = H({{"Accept-Language", "zh-CN"}});
  // The generic failure message follows the chosen language.
  EXPECT_EQ(Json::parse(s.Do("GET", "/fail?mode=text", zh).body)["mesg"], "请求因技术问题失败。请稍后再试或联系支持。");
  const Json checked = Json::parse(s.Do("GET", "/values?token=123456789", zh).body);
  EXPECT_EQ(checked["mesg"], "长度不能大于8字节");
  EXPECT_EQ(checked["data"], "参数'token'太长（9），不能超过8字节");
  // The example's own help stays as written, and the mock note is not translated.
  EXPECT_EQ(Json::parse(s.Do("GET", "/mock", zh).body)["mesg"], "ok (Mock data. Backend not implemented)");
}

// Only a GET that accepts gzip is compressed; a GET without it, a POST that accepts it and a HEAD
// stay plain.
TEST(Dispatch, Gzip) {
  const Served s;
  const net::ClientResponse gz = s.Do("GET", "/gz", H({{"Accept-Encoding", "gzip, deflate"}}));
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.header.Get("Content-Encoding"), "gzip");
  // Proves real compression, not just the Content-Encoding header.
  EXPECT_LT(gz.body.size(), 1000u);
  EXPECT_EQ(Json::parse(Inflate(gz.body)), (Json{{"code", 200}, {"data", std::string(5000, 'z')}}));
  for (const auto& [method, header] : std::vector<std::pair<const char*, net::Headers>>{
           {"GET", {}}, {"POST", H({{"Accept-Encoding", "gzip"}})}, {"HEAD", H({{"Accept-Encoding", "gzip"}})}}) {
    const net::ClientResponse plain = s.Do(method, "/gz", header);
    EXPECT_FALSE(plain.header.Has("Content-Encoding")) << method;
    // HEAD answers have no body to parse.
    if (std::string_view(method) != "HEAD") {
      EXPECT_EQ(Json::parse(plain.body)["code"], 200) << method;
    }
  }
  // Compressors are reused: many requests in a row stay correct.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(Json::parse(Inflate(s.Do("GET", "/gz", H({{"Accept-Encoding", "gzip"}})).body))["code"], 200);
}

// A refused client gets 404 with "Not Found", not a distinct refusal. With trust, the first
// forwarded address is the client, spaces around it are ignored, and an unparsable one falls back
// to the peer.
TEST(Dispatch, AccessControl) {
  const Served s;
  const struct {
    const char* method;
    const char* forwarded;
    int status;
  } cases[] = {
      {"GET", nullptr, 200},                  // loopback
      {"GET", "10.1.2.3", 200},               // trusted network, forwarded address counts
      {"GET", "10.2.0.1, 10.1.2.3", 404},     // the first address is the client
      {"GET", " 127.0.0.1 , 10.2.0.1", 200},  // forwarded loopback
      {"GET", "not-an-ip", 200},              // falls back to the (loopback) peer
      {"POST", "10.2.0.1", 200},              // forwarded header not trusted: the peer counts
  };
  for (const auto& c : cases) {
    net::Headers h;
    if (c.forwarded) h.Set("X-Forwarded-For", c.forwarded);
    const net::ClientResponse resp = s.Do(c.method, "/acl", h);
    EXPECT_EQ(resp.status, c.status) << c.method << " " << (c.forwarded ? c.forwarded : "");
    if (c.status == 404) {
      EXPECT_EQ(resp.body, "Not Found\n");
    }
  }
}

// Requests are spaced much faster than GET's refill, so the third still finds the allowance used
// up.
TEST(Dispatch, RateLimits) {
  const Served s;
  EXPECT_EQ(s.Do("GET", "/rate").status, 200);
  EXPECT_EQ(s.Do("GET", "/rate").status, 200);
  const net::ClientResponse third = s.Do("GET", "/rate");
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, "Too Many Requests\n");
  EXPECT_EQ(s.Do("POST", "/rate").status, 429);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.Do("DELETE", "/rate").status, 200);
}

// The end hook is captureless, so its store is a static. It is set before the server starts and
// stays in place for the process.
TEST(Dispatch, TraceContext) {
  struct Ended {
    std::mutex mu;
    std::vector<std::string> seen;
  };
  static Ended ended;
  // Runs as each request that has a context finishes, recording span name, route, reply code (-1
  // with no reply) and trace id.
  TraceEndHook = [](TraceContext& t) {
    const std::lock_guard lock(ended.mu);
    ended.seen.push_back(ozk::Sprintf("%s %s %d %s", t.SpanName, t.Route, t.Reply ? t.Reply->Code : -1, t.TraceId));
  };
  const Served s;

  // Upper-case hex in the incoming traceparent is read back in lower case.
  const Json in = Json::parse(
      s.Do("GET", "/trace", H({{"Traceparent", "00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-01"}})).body)["data"];
  EXPECT_EQ(in["trace"], "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(in["parent"], "00f067aa0ba902b7");
  EXPECT_EQ(in["flags"], 1);
  // The request gets a span id of its own, and the incoming span becomes its parent.
  EXPECT_TRUE(std::regex_match(in["span"].get<std::string>(), std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(in["name"], "GET /trace");
  EXPECT_EQ(in["route"], "/trace");
  EXPECT_EQ(in["args"], true);
  // The injected traceparent carries this request's span, so a peer would see it as parent.
  EXPECT_EQ(in["traceparent"], "00-4bf92f3577b34da6a3ce929d0e0e4736-" + in["span"].get<std::string>() + "-01");
  EXPECT_EQ(in["tracestate"], "vendor=v1");

  // With the sampler returning 0 and a traceparent of another version, the request gets a fresh
  // 32-digit trace id, no parent and flags 0.
  TraceSampler = [](const net::Request&) { return 0; };
  const Json fresh =
      Json::parse(s.Do("GET", "/trace", H({{"Traceparent", "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}}))
                      .body)["data"];
  EXPECT_NE(fresh["trace"], "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_TRUE(std::regex_match(fresh["trace"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(fresh["parent"], "");
  EXPECT_EQ(fresh["flags"], 0);

  // Returning 2 gives the request no context at all.
  TraceSampler = [](const net::Request&) { return 2; };
  EXPECT_EQ(Json::parse(s.Do("GET", "/trace").body)["data"], "none");

  TraceSampler = [](const net::Request&) { return 1; };
  EXPECT_EQ(s.Do("GET", "/self").status, 202);
  EXPECT_EQ(s.Do("PUT", "/auth").status, 405);
  const std::lock_guard lock(ended.mu);
  // Three endings: the first /trace, the fresh /trace and /self. The request the sampler gave no
  // context and the PUT refused at method selection report nothing.
  ASSERT_EQ(ended.seen.size(), 3u);  // not the refused PUT, not the request without context
  EXPECT_EQ(ended.seen[0], "GET /trace /trace 200 4bf92f3577b34da6a3ce929d0e0e4736");
  // The /self trace id is fresh, so only its prefix is checked.
  EXPECT_TRUE(ended.seen[2].starts_with("GET /self /self 202 ")) << ended.seen[2];
}

// The "/?" suffix registers both spellings, with the same endpoint object behind each; the router
// also sends the deeper path /download/sub/x to it.
TEST(Dispatch, RegisterWithOptionalSlash) {
  net::Router router;
  Register(api::New("download/?").WithHandlers(handler::GET(param::New<std::string>("token")).WithActions(Echo)),
           router);
  const auto endpoints = Endpoints();
  ASSERT_TRUE(endpoints.contains("/download/"));
  ASSERT_TRUE(endpoints.contains("/download"));
  EXPECT_EQ(endpoints.at("/download/"), endpoints.at("/download"));
  for (const char* path : {"/download", "/download/", "/download/sub/x"}) {
    // Calls the router directly with a recording writer, with no server or socket.
    net::Request r("GET", std::string(path) + "?token=t");
    net::RecordingWriter w;
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), 200) << path;
    EXPECT_EQ(Json::parse(w.Body())["data"]["token"], Json::array({"t"})) << path;
  }
}

// Global actions run before each endpoint's own actions, in the order they were added: the first
// blocks with 401 or marks the Args, and the second answers 500 unless the mark is there. They are
// added before the server starts and stay for the process.
TEST(Dispatch, GlobalActions) {
  AddGlobalAction([](arg::Args& a, net::ResponseWriter&, net::Request& r) -> Result {
    if (r.Header().Has("X-Block")) return Reply(401).WithHelp("blocked");
    a.WithContext("seen", true);
    return a;
  });
  AddGlobalAction([](arg::Args& a, net::ResponseWriter&, net::Request&) -> Result {
    return a.HasContext("seen") ? Result(a) : Result(Reply(500));
  });
  const Served s;
  EXPECT_EQ(Json::parse(s.Do("GET", "/auth?cookie=c").body)["code"], 200);
  EXPECT_EQ(Json::parse(s.Do("GET", "/auth?cookie=c", H({{"X-Block", "1"}})).body),
            (Json{{"code", 401}, {"mesg", "blocked"}}));
  // Confirms that these two are the only global actions registered in the process.
  EXPECT_EQ(GlobalActions().size(), 2u);
}

}  // namespace
}  // namespace vusk
