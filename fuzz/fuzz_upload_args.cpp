// The upload handler's arguments: name, cnt, idx, size and md5 from the
// cookies, the form body (URL-encoded or multipart) and the query, each
// replacing the values of the names it has. The admission hook stops every
// request that passes the checks, so nothing is stored. Checked against a
// model of that precedence and of the checks: which requests pass, which
// argument a refusal names, the name the upload gets, no 500 for any input,
// and no spooled part left behind.
//
// Input: a line of options ("c": every request needs an MD5 digest, "l":
// chunks of at most 64 bytes), the query, the Cookie field, the
// Content-Type field (each a line, empty for none), then the body.
#include <dirent.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "net/fuzz/fuzz_util.h"
#include "net/mime.h"
#include "net/request.h"
#include "ozk/error.h"
#include "zupo/handler.h"

namespace {

using net::fuzz::Fail;

constexpr std::int64_t kChunk = 64;
constexpr std::int64_t kLimit = 1 << 20;
constexpr std::string_view kStop = "admission stops here";

// What one request came to.
struct Outcome {
  bool admitted = false;
  std::optional<zupo::Reply> reply;  // as the handler was about to send it
  std::string name;                  // the file name the handler settled on
};
Outcome* current = nullptr;

struct Handlers {
  std::string root;
  std::array<std::shared_ptr<zupo::Handler>, 4> h;  // by options: bit 0 check, bit 1 chunk limit

  Handlers() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-upload-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp");
    root = tmpl;
    for (int i = 0; i < 4; ++i) {
      zupo::Config cfg;
      cfg.Queue = root + "/queue" + std::to_string(i);
      cfg.Store = root + "/store" + std::to_string(i);
      cfg.Limit = kLimit;
      cfg.Check = i & 1;
      cfg.Chunk = i & 2 ? kChunk : 0;
      auto [handler, err] = zupo::NewHandler(cfg);
      if (err) Fail("NewHandler");
      handler->WithLogger([](std::string_view) {});
      handler->OnBeforeUpload([](std::string&, net::Request&) -> ozk::Err {
        current->admitted = true;
        return ozk::Error(std::string(kStop));
      });
      handler->OnAfterUpload([](const std::string& name, const zupo::Reply& reply, net::ResponseWriter&) {
        current->reply = reply;
        current->name = name;
        return std::optional<zupo::Reply>(reply);
      });
      h[std::size_t(i)] = std::move(handler);
    }
  }
  ~Handlers() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

std::string_view TakeLine(std::string_view& in) {
  const std::size_t nl = in.find('\n');
  const std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

bool Empty(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  int entries = 0;
  while (const dirent* e = ::readdir(d))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++entries;
  ::closedir(d);
  return entries == 0;
}

// The value of a name as the handler must see it: the query's, else the
// form body's, else the first cookie's; "" when none has it.
std::string Pick(net::Request& r, std::string_view key) {
  if (r.Query().Has(key)) return r.Query().Get(key);
  if (r.PostForm().Has(key)) return r.PostForm().Get(key);
  if (const auto c = r.Cookie(key)) return c->value;
  return {};
}

// A decimal integer with an optional sign, within 64 bits; `def` for "".
std::optional<std::int64_t> Int(std::string_view v, std::int64_t def) {
  if (v.empty()) return def;
  const bool neg = v.front() == '-';
  if (v.front() == '+' || neg) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, neg ? -d : d, &n)) return std::nullopt;
  }
  return n;
}

bool Plain(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool Given(net::Request& r, std::string_view key) {
  return r.Query().Has(key) || r.PostForm().Has(key) || r.Cookie(key);
}

// The refusal the model expects for a request whose form was read, as the
// start of its message (and for a malformed integer, the key), or nothing
// when the request passes.
struct Refusal {
  std::string mesg;
  std::string key;
  int code = 400;
};
std::optional<Refusal> Expected(net::Request& r, const Outcome& o, bool check, bool limit, const net::MediaType& mt) {
  const bool multipart = mt.type == "multipart/form-data";
  std::string name = Pick(r, "name");
  if (name.empty()) {
    // A multipart file's own name stands in; the model cannot tell it.
    if (!multipart || o.reply->Mesg() == "missing 'name'") return Refusal{"missing 'name'", {}};
    name = o.name;
  }
  if (!Plain(name)) return Refusal{"'name' must be a plain file name", {}};
  std::int64_t v[3];
  const char* keys[] = {"cnt", "idx", "size"};
  for (int i = 0; i < 3; ++i) {
    const auto n = Int(Pick(r, keys[i]), i < 2 ? 1 : 0);
    if (!n) return Refusal{"not a valid integer", keys[i]};
    v[i] = *n;
  }
  if (v[0] < 1) return Refusal{"'cnt' must be positive", {}};
  if (v[1] < 1) return Refusal{"'idx' must be positive", {}};
  if (v[2] < 0) return Refusal{"'size' must not be negative", {}};
  if (v[1] > v[0]) return Refusal{"'idx' must not exceed 'cnt'", {}};
  // A chunk numbered beyond what a file within the limit needs.
  const bool chunk = multipart || mt.type == "application/octet-stream" || Given(r, "file");
  if (chunk && v[0] > kLimit / (limit ? kChunk : 1)) return Refusal{"file too large", {}, 413};
  if (check && Pick(r, "md5").empty()) return Refusal{"missing 'md5'", {}};
  if (o.name != name) Fail("the upload's name is not the one given");
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Handlers handlers;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view options = TakeLine(in);
  const bool check = options.find('c') != std::string_view::npos;
  const bool limit = options.find('l') != std::string_view::npos;
  const std::string_view query = TakeLine(in), cookie = TakeLine(in), type = TakeLine(in);
  if (query.find("spec") != std::string_view::npos) return 0;  // the settings, not an upload

  net::Request r("POST", "/upload?" + std::string(query));
  if (!cookie.empty()) r.Header().Set("Cookie", std::string(cookie));
  if (!type.empty()) r.Header().Set("Content-Type", std::string(type));
  r.SetBody(std::string(in));
  r.SetRemoteAddr("127.0.0.1:1234");

  Outcome o;
  current = &o;
  net::RecordingWriter w;
  const std::size_t which = (check ? 1 : 0) | (limit ? 2 : 0);
  handlers.h[which]->ServeHTTP(w, r);
  current = nullptr;

  if (!o.reply) Fail("no reply");
  const int code = o.reply->Code();
  if (!Empty(handlers.h[which]->Settings().Queue)) Fail("a spooled part was left behind");
  if (code == 500) Fail("an internal error for a request");
  if (o.admitted != (code == 403 && o.reply->Mesg() == kStop)) Fail("admission and reply disagree");
  if (code == 413 && o.reply->Mesg() != "file too large" && !(limit && std::int64_t(in.size()) > kChunk + 2048))
    Fail("413 for a body within the limit");

  // Once the handler has read the form it hands it to the request (the
  // multipart form is then empty, not null); before, the body was refused.
  const bool form_read = r.MultipartForm() != nullptr;
  if (!form_read) {
    if (o.admitted || (code != 400 && code != 413)) Fail("a request with an unread form went on");
    return 0;
  }
  net::MediaType mt;
  if (net::ParseMediaType(type, mt)) mt = {};
  const auto want = Expected(r, o, check, limit, mt);
  if (!want) {
    if (!o.admitted) Fail("a valid request was refused");
    return 0;
  }
  if (o.admitted || code != want->code || !o.reply->Mesg().starts_with(want->mesg)) Fail("refused for another reason");
  const auto& d = o.reply->Data();
  if (!want->key.empty() && !(d.is_object() && d.value("key", "") == want->key)) Fail("the refusal names another key");
  return 0;
}
