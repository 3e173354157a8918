/*
 * Binds one endpoint pattern to one handler per HTTP method and runs a request through it.
 * ServeHTTP installs the CORS hook once and picks the handler. A HEAD with no handler of its own
 * gets an Allow answer, and "*" catches any other method. It then checks remote access and rate
 * limits and calls Serve. Serve sets the language and optional gzip, then runs the global action
 * chain, which may answer, replace the argument record or fail. Otherwise it collects raw values
 * from headers, cookies, body, query and path, validates them into the record and executes the
 * handler. Trace hooks see the request on entry and its final reply on exit. BodyMembers is a JSON
 * scanner that turns a request body's members into raw texts. Spec describes the visible handlers.
 */
#include "vusk/api/api.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <regex>

#include "net/mime.h"
#include "ozk/assert.h"
#include "ozk/logging.h"
#include "vusk/api/gzio.h"
#include "vusk/api/responser.h"
#include "vusk/internal/i18n.h"
#include "vusk/internal/text.h"
#include "vusk/trace.h"

namespace vusk::api {
namespace {

using internal::Key;
using Json = nlohmann::ordered_json;

// 10 << 20 is 10485760 bytes; the JSON body limit below uses the same value.
constexpr std::int64_t kMaxMemory = 10 << 20;     // multipart parts held in memory
constexpr std::size_t kMaxJSONBody = 10 << 20;   // JSON bodies read at most

// The names of the wildcards of a pattern, in order; `rest` says whether
// {name...} counts.
std::vector<std::string> Wildcards(std::string_view endpoint, bool rest) {
  // Group 1 captures the bare name. Example: "/f/{id}/{path...}" gives id and path with rest, and
  // only id without it.
  static const std::regex any(R"(\{(\w+)(?:\.\.\.)?\})");
  static const std::regex single(R"(\{(\w+)\})");
  std::vector<std::string> names;
  const std::string s(endpoint);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), rest ? any : single); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1].str());
  return names;
}

// IMF-fixdate: Tue, 15 Nov 1994 08:12:31 GMT.
std::string HTTPDate(std::chrono::system_clock::time_point t) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The time is broken down in UTC. tm_wday 0 is Sunday and tm_mon 0 is January, which match the
  // tables' order.
  gmtime_r(&secs, &tm);
  return ozk::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[std::size_t(tm.tm_wday)], tm.tm_mday,
                      kMonths[std::size_t(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The members of a JSON request body, each as the raw texts the parameters
// read: a string as itself, null as "", a list of strings as that list,
// anything else as its JSON text exactly as sent.
class BodyMembers {
 public:
  // Only a view is held, so the text must outlive the scanner.
  explicit BodyMembers(std::string_view s) : s_(s) {}

  // An empty body, or one that is only white space or null, has none.
  void Read(arg::RawValues& out) {
    // A top-level value that is not an object is fully checked first, so bad JSON reports its
    // syntax error. Then null yields no members, and anything else raises. Example: "[1]" gives
    // "json: cannot unmarshal array into an object".
    Ws();
    if (i_ == s_.size()) return;
    const char first = s_[i_];
    if (first != '{') {
      Value(0);
      Ws();
      if (i_ != s_.size()) Unexpected("after top-level value");
      // Here 'n' can only be a checked "null", because Literal accepts nothing else that starts
      // with 'n'.
      if (first == 'n') return;
      ozk::Raise(ozk::Sprintf("json: cannot unmarshal %s into an object", KindOf(first)));
    }
    ++i_;
    Ws();
    if (Peek() == '}') {
      ++i_;
    } else {
      for (;;) {
        if (Peek() != '"') Unexpected("looking for beginning of object key string");
        const std::string name = String();
        Ws();
        if (Peek() != ':') Unexpected("after object key");
        ++i_;
        Ws();
        const std::size_t start = i_;
        Value(1);
        // insert_or_assign in Store means a repeated member name keeps only its last value.
        Store(out, Key(name), s_.substr(start, i_ - start));
        Ws();
        if (Peek() == ',') {
          ++i_;
          Ws();
          continue;
        }
        if (Peek() == '}') {
          ++i_;
          break;
        }
        Unexpected("after object key:value pair");
      }
    }
    Ws();
    if (i_ != s_.size()) Unexpected("after top-level value");
  }

 private:
  // Nesting beyond 512 levels raises, which bounds the recursion in Value.
  static constexpr int kMaxDepth = 512;

  // KindOf only sees the first character of a checked top-level value that is neither an object
  // nor null, so default covers '-' and digits.
  static const char* KindOf(char c) {
    switch (c) {
      case '[': return "array";
      case '"': return "string";
      case 't':
      case 'f': return "bool";
      default: return "number";
    }
  }

  // At the end it returns '\0', which no check accepts. Running out of input therefore always
  // reaches Unexpected, which reports the end of input.
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  [[noreturn]] void Unexpected(std::string_view context) const {
    if (i_ >= s_.size()) ozk::Raise("json: unexpected end of JSON input");
    ozk::Raise(ozk::Sprintf("json: invalid character %s %s", ozk::Quote(s_.substr(i_, 1)), context));
  }

  // Only the four JSON white-space characters are skipped.
  void Ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // Example: U+00E9 becomes 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
  static void AppendUTF8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  char32_t Hex4() {
    char32_t v = 0;
    // i_ moves one step per digit, so an error points at the first character that is not hex.
    for (int k = 0; k < 4; ++k, ++i_) {
      const char c = Peek();
      v <<= 4;
      if (c >= '0' && c <= '9') v |= char32_t(c - '0');
      else if (c >= 'a' && c <= 'f') v |= char32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= char32_t(c - 'A' + 10);
      else Unexpected("in \\u hexadecimal character escape");
    }
    return v;
  }

  // A string at the current position, decoded.
  std::string String() {
    std::string out;
    ++i_;  // the opening quote
    for (;;) {
      if (i_ >= s_.size()) Unexpected("in string literal");
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      // Raw control characters below 0x20 must be escaped inside a JSON string.
      if (static_cast<unsigned char>(c) < 0x20) Unexpected("in string literal");
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      ++i_;
      const char e = Peek();
      ++i_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp = Hex4();
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate needs its low half; alone it is U+FFFD.
            if (s_.substr(i_, 2) == "\\u") {
              const std::size_t save = i_;
              i_ += 2;
              const char32_t lo = Hex4();
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                // i_ is rewound so the second escape is decoded again on its own in the next loop
                // pass. A lone low surrogate there then becomes U+FFFD as well.
                i_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          AppendUTF8(out, cp);
          break;
        }
        // i_ steps back so the error names the bad escape character rather than the one after it.
        default: --i_; Unexpected("in string escape code");
      }
    }
  }

  void Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) {
      // The matching prefix is consumed, so the error points at the first differing character.
      // Example: "tru" at the end reports unexpected end of input.
      for (std::size_t k = 0; k < word.size() && i_ < s_.size() && s_[i_] == word[k]; ++k) ++i_;
      Unexpected("in literal");
    }
    i_ += word.size();
  }

  void Digits() {
    if (Peek() < '0' || Peek() > '9') Unexpected("in numeric literal");
    while (Peek() >= '0' && Peek() <= '9') ++i_;
  }

  // The JSON number grammar is followed. A leading 0 takes no more digits, so in "01" the '1' is
  // left over and the caller reports it.
  void Number() {
    if (Peek() == '-') ++i_;
    if (Peek() == '0') ++i_;
    else Digits();
    if (Peek() == '.') {
      ++i_;
      Digits();
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++i_;
      if (Peek() == '+' || Peek() == '-') ++i_;
      Digits();
    }
  }

  // Checks one value at the current position and moves past it.
  void Value(int depth) {
    if (depth > kMaxDepth) ozk::Raise("json: exceeded max depth");
    switch (Peek()) {
      case '"': (void)String(); return;
      case 't': Literal("true"); return;
      case 'f': Literal("false"); return;
      case 'n': Literal("null"); return;
      case '[':
      case '{': {
        // Arrays and objects share one loop; only objects read a key and a colon before each
        // value.
        const bool object = Peek() == '{';
        const char close = object ? '}' : ']';
        ++i_;
        Ws();
        if (Peek() == close) {
          ++i_;
          return;
        }
        for (;;) {
          if (object) {
            if (Peek() != '"') Unexpected("looking for beginning of object key string");
            (void)String();
            Ws();
            if (Peek() != ':') Unexpected("after object key");
            ++i_;
            Ws();
          }
          Value(depth + 1);
          Ws();
          if (Peek() == ',') {
            ++i_;
            Ws();
            continue;
          }
          if (Peek() == close) {
            ++i_;
            return;
          }
          Unexpected(object ? "after object key:value pair" : "after array element");
        }
      }
      default:
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) return Number();
        Unexpected("looking for beginning of value");
    }
  }

  // The texts of one member whose JSON text is `raw` (already checked).
  static void Store(arg::RawValues& out, std::string name, std::string_view raw) {
    std::vector<std::string> texts;
    if (raw.front() == '"') {
      BodyMembers s(raw);
      texts.push_back(s.String());
    } else if (raw == "null") {
      // null becomes a single empty text, not an empty list.
      texts.emplace_back();
    } else if (raw.front() == '[' && StringList(raw, texts)) {
      // texts holds the list
    } else {
      // Numbers, booleans, objects and arrays that are not all strings keep their exact JSON text
      // as one value. Example: [1,"a"] is stored as the text [1,"a"].
      texts.assign(1, std::string(raw));
    }
    out.insert_or_assign(std::move(name), std::move(texts));
  }

  // Whether a checked array holds only strings; they go to `texts`.
  static bool StringList(std::string_view raw, std::vector<std::string>& texts) {
    BodyMembers s(raw);
    ++s.i_;
    s.Ws();
    if (s.Peek() == ']') return true;
    for (;;) {
      if (s.Peek() != '"') {
        // Strings taken so far are discarded, so Store falls back to the raw text.
        texts.clear();
        return false;
      }
      texts.push_back(s.String());
      s.Ws();
      if (s.Peek() == ']') return true;
      // The array is already checked, so after a string and white space only ',' or ']' can
      // follow.
      ++s.i_;  // the comma
      s.Ws();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

std::string ReadBody(net::Request& r) {
  std::string body;
  std::array<char, 16 * 1024> buf;
  for (;;) {
    // The body is read in 16 KiB chunks until Read returns 0.
    const std::size_t n = r.Body().Read(buf);
    if (n == 0) return body;
    body.append(buf.data(), n);
    // The size is checked after each append, so up to one chunk past the limit is held before this
    // raises. CollectRaw turns the raise into a 500 reply.
    ozk::Assert(body.size() <= kMaxJSONBody, "http: request body too large");
  }
}

bool HasBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

void Blocked(net::ResponseWriter& w, const net::Request& r, std::string_view text, int status,
             std::string_view line) {
  net::Error(w, text, status);
  // The refusal goes to stderr with the client's remote address.
  ozk::Stderr()->Write(ozk::Sprintf("%s %s\n", line, r.RemoteAddr()));
}

}  // namespace

API::API(std::string endpoint) : endPoint_(std::move(endpoint)) {
  // A missing leading slash is added, so "users" and "/users" name the same endpoint.
  if (!endPoint_.starts_with('/')) endPoint_.insert(endPoint_.begin(), '/');
  // Rest wildcards count here, so {name...} values are also collected from the path.
  pathArgs_ = Wildcards(endPoint_, true);
}

API::API(const API& other)
    : corsProc_(other.corsProc_), gzWriter_(other.gzWriter_), handlers_(other.handlers_), endPoint_(other.endPoint_),
      pathArgs_(other.pathArgs_), rawJSON_(other.rawJSON_), atOnce_(other.atOnce_) {}

API& API::operator=(const API& other) {
  // The copy is built by the copy constructor and then move-assigned; assigning an object to
  // itself does nothing.
  if (this != &other) *this = API(other);
  return *this;
}

void API::AddHandler(handler::Handler h) {
  std::string verb = h.Method();
  // Only one handler is kept per method; adding a second handler for the same method replaces the
  // first.
  handlers_.insert_or_assign(std::move(verb), std::move(h));
}

API& API::WithRawJSONBody() {
  rawJSON_ = true;
  return *this;
}

API& API::WithTagList(const std::vector<tag::Tag>& tags) {
  // Tags reach only the handlers added so far; a handler added later does not get them.
  for (auto& [verb, h] : handlers_) h.WithTagList(tags);
  return *this;
}

API& API::WithCORSHandler(cors::Handler hook) {
  corsProc_ = std::move(hook);
  return *this;
}

API& API::EnableGZIP() {
  gzWriter_ = true;
  return *this;
}

API& API::AnswersAtOnce() {
  atOnce_ = true;
  return *this;
}

void API::ServeHTTP(net::ResponseWriter& w, net::Request& r) {
  // The default CORS hook is installed on the first request, and only when none was set. call_once
  // keeps concurrent first requests from racing on it.
  std::call_once(*init_, [this] {
    if (!corsProc_) corsProc_ = cors::DefaultCORSHandler;
  });
  // The hook runs before the method is looked up, so even 405 answers pass through it.
  if (corsProc_) corsProc_(w, r);

  auto it = handlers_.find(r.Method());
  if (it == handlers_.end()) {
    // A HEAD without a handler of its own gets 200 with an Allow list of the methods, excluding
    // "*". This is decided before the "*" fallback.
    if (r.Method() == "HEAD" && !handlers_.empty()) {
      std::string allow;
      for (const auto& [verb, h] : handlers_) {
        if (verb == "*") continue;
        if (!allow.empty()) allow += ", ";
        allow += verb;
      }
      w.Header().Set("Date", HTTPDate(std::chrono::system_clock::now()));
      w.Header().Set("Allow", std::move(allow));
      w.WriteHeader(200);
      return;
    }
    it = handlers_.find("*");
    if (it == handlers_.end()) {
      // OPTIONS without a handler gets no body from here, leaving the answer to what the CORS hook
      // wrote.
      if (r.Method() != "OPTIONS") net::Error(w, "Method Not Allowed", 405);
      return;
    }
  }
  const handler::Handler& h = it->second;
  if (!h.IsRemoteAllowed(r)) {
    // A blocked remote gets 404, the same answer as an unknown path.
    Blocked(w, r, "Not Found", 404, "vusk.IsRemoteAllowed: bloked access from");
    return;
  }
  if (h.IsRateLimited()) {
    Blocked(w, r, "Too Many Requests", 429, "vusk.IsRateLimited: too many requests from");
    return;
  }
  Serve(h, w, r);
}

namespace {

// What one request needs between the steps of the dispatcher.
struct Call {
  const handler::Handler& h;
  net::Request& r;
  net::ResponseWriter& out;  // the (possibly compressing) writer replies go to
  Responser& rec;            // the writer actions write through
  std::shared_ptr<const internal::Printer> printer;
  arg::Args* a;
  arg::Handle owned;  // a record a global action took from the pool
};

internal::Reply Answer(Call& q, internal::Reply rep) {
  rep.WithLocalizer(q.printer);
  // A 501 reply goes to the handler's mock serving instead of being emitted directly.
  if (rep.Code == 501) q.h.TryServeMock(q.out, rep);
  else rep.Emit(q.out);
  return rep;
}

// Raw values from headers ("x-" names), cookies, body, query and path, a
// later source replacing an earlier one's list. A failure reply when the
// body cannot be read.
std::optional<internal::Reply> CollectRaw(Call& q, const std::vector<std::string>& pathArgs, bool rawJSON,
                                          arg::RawValues& v) {
  net::Request& r = q.r;
  for (const auto& [name, value] : r.Header().Fields()) {
    // Only headers starting with "x-" or "X-" are taken, with that prefix dropped. push_back lets
    // repeated headers add up in one list.
    if (name.size() < 2 || (name[0] != 'x' && name[0] != 'X') || name[1] != '-') continue;
    v[Key(name).substr(2)].push_back(value);
  }
  if (r.Header().Has("Cookie"))
    for (auto& c : r.Cookies()) v.insert_or_assign(std::move(c.name), std::vector<std::string>{std::move(c.value)});
  if (HasBody(r.Method())) {
    try {
      net::MediaType mt;
      (void)net::ParseMediaType(r.Header().Get("Content-Type"), mt);
      bool form = mt.type == "application/x-www-form-urlencoded";
      if (mt.type == "multipart/form-data") {
        r.ParseMultipartForm(kMaxMemory);
        form = true;
      }
      if (form) {
        for (const auto& [name, values] : r.Form()) v.insert_or_assign(Key(name), values);
      } else if (mt.type == "application/json" && !rawJSON && !RawJSONBodies.load(std::memory_order_relaxed)) {
        const std::string body = ReadBody(r);
        BodyMembers(body).Read(v);
      }
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      // A body that cannot be read or parsed gives a 500 reply, with the exception's text as help
      // and func, method and uri as data.
      internal::Reply rep(500);
      Json data = Json::object();
      data["func"] = "parseArgs";
      data["method"] = r.Method();
      data["uri"] = r.RequestURI();
      rep.WithData(std::move(data)).WithHelp("%s", std::string(e.what()));
      return rep;
    }
  }
  if (!r.RawQuery().empty())
    for (const auto& [name, values] : r.Query()) v.insert_or_assign(Key(name), values);
  // Path wildcards come last, so they override any source above that used the same name.
  for (const auto& name : pathArgs) v.insert_or_assign(Key(name), std::vector<std::string>{std::string(r.PathValue(name))});
  return std::nullopt;
}

}  // namespace

void API::Serve(const handler::Handler& h, net::ResponseWriter& w, net::Request& r) {
  // gz lives outside the inner block, so Close runs only after the writers and the reply built on
  // it are gone and ApiOnExit has run.
  std::unique_ptr<GzipWriter> gz;
  {
    std::shared_ptr<const internal::Printer> printer;
    net::ResponseWriter* out = &w;
    std::optional<Responser> rec;
    arg::Handle args;
    std::optional<Call> q;
    std::optional<internal::Reply> reply;
    try {
      // t may be null; it is only used to pass the final argument record to the trace.
      TraceContext* t = ApiOnEnter(r, endPoint_);
      const std::string lang = internal::MatchPreferredLanguage(r);
      printer = internal::NewPrinter(lang);
      w.Header().Set("Content-Language", lang);
      if (gzWriter_ && (gz = Gzio(w, r))) out = gz.get();
      rec.emplace(*out);
      args = arg::Acquire();
      args->WithLocalizer(printer);
      q.emplace(Call{h, r, *out, *rec, printer, args.get(), {}});

      bool answered = false;
      // The actions run in order. None means the action answered itself, a reply is emitted, and a
      // record replaces the current one. Anything else is an error, answered with 500.
      for (const Action& action : GlobalActions()) {
        Result res = action(*q->a, *rec, r);
        if (res.IsNone()) {
          answered = true;
          break;
        }
        if (internal::Reply* rep = res.Reply()) {
          reply = Answer(*q, std::move(*rep));
          break;
        }
        if (arg::Args* next = res.Next()) {
          // An owned handle is kept in Call, so a pooled record stays alive until the request
          // ends.
          if (arg::Handle own = res.TakeOwned()) q->owned = std::move(own);
          q->a = next;
          continue;
        }
        const ozk::Err* err = res.Error();
        internal::Reply rep(500);
        rep.WithHelp("%s", std::string(err ? err->Text() : std::string_view()));
        rep.Emit(*out);
        reply = std::move(rep);
        break;
      }
      // Arguments are collected only when no action answered or replied.
      if (!reply && !answered) {
        arg::RawValues v;
        if (auto fail = CollectRaw(*q, pathArgs_, rawJSON_, v)) {
          fail->WithLocalizer(printer);
          fail->Emit(*out);
          reply = std::move(fail);
        } else if (auto msgs = h.ValidateArgs(std::move(v), *q->a); !msgs.empty()) {
          internal::Reply rep(400, h.IsRaw());
          rep.WithHelpArgs(std::move(msgs[0].Text), std::move(msgs[0].Args)).WithLocalizer(printer);
          if (msgs.size() > 1) rep.WithData(msgs[1].Format(printer.get()));
          else if (!h.IsRaw()) rep.WithData(std::string());
          rep.Emit(*out);
          reply = std::move(rep);
        } else {
          if (t) t->Args = q->a;
          reply = h.Exec(*q->a, *rec, r);
        }
      }
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (internal::Reply& raised) {
      raised.WithLocalizer(printer);
      if (raised.Code == 501) h.TryServeMock(*out, raised);
      else raised.Emit(*out);
      reply = std::move(raised);
    } catch (...) {
      // Any other exception is handed to the handler's panic handling, which produces the reply.
      reply = h.HandlePanic(*out, ozk::Err::Current());
    }
    // When tracing is on and no reply was kept, the reply is taken from what the recorder saw
    // written.
    if (!reply && rec && GetTraceContext(r)) reply = rec->Reply();
    ApiOnExit(r, std::move(reply));
  }
  if (gz) gz->Close();
}

std::vector<ApiSpec> API::Spec(const internal::Printer* p) const {
  // Only single wildcards are used, so parameters named after {name...} patterns are not marked
  // required.
  const std::vector<std::string> wild = Wildcards(endPoint_, false);
  std::vector<ApiSpec> specs;
  for (const auto& [verb, h] : handlers_) {
    if (h.Hidden()) continue;
    ApiSpec s;
    s.Tags = h.Tags();
    s.Endpoint = endPoint_;
    s.Method = h.Method();
    s.Help = h.Help(p);
    s.Params = h.ParamSpec(p);
    for (auto& ps : s.Params)
      for (const auto& w : wild)
        if (Key(w) == Key(ps.Name)) ps.Required = true;
    for (const auto& rep : h.ReplySpec()) s.Output.push_back({rep, rep.MimeType(), rep.IsRaw()});
    // The sort is stable, so replies with the same code keep their ReplySpec order.
    std::ranges::stable_sort(s.Output, {}, [](const ReplyDesc& d) { return d.Spec.Code; });
    specs.push_back(std::move(s));
  }
  return specs;
}

}  // namespace vusk::api
