/*
 * Tests the chunked upload handler end to end. Each test builds a Service, which serves a real
 * Handler on loopback with its queue and store in a temporary directory. The test sends requests
 * through the HTTP client, or through RawClient when a request must arrive in pieces. It then
 * checks the JSON Reply and what the queue and store directories hold afterwards. Seams let tests
 * hold a complete upload before its merge, or spoil it, to see the states in between. The last
 * tests drive AsyncMd5 and rateCtl directly.
 */
#include "zupo/handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "net/client.h"
#include "net/request.h"
#include "net/server.h"
#include "ozk/logging.h"
#include "zupo/files.h"
#include "zupo/rate_ctl.h"

namespace zupo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// EVP_Digest writes the digest length into n, and each byte becomes two lowercase hex digits.
// Tests build expected replies and the md5 fields that Chunk sends from this value.
std::string Md5(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_md5(), nullptr);
  std::string hex;
  // The high nibble comes first: a byte 0xa5 gives 'a' from sum[i] >> 4, then '5' from sum[i] &
  // 15.
  for (unsigned i = 0; i < n; ++i) hex += "0123456789abcdef"[sum[i] >> 4], hex += "0123456789abcdef"[sum[i] & 15];
  return hex;
}

// Used to show that digests are compared without regard to case. The cast to unsigned char keeps
// std::toupper away from negative char values, which it does not accept.
std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Gives deterministic content of exactly n bytes, and the seed varies it so that chunks of
// different uploads or indices differ. For example, byte 0 with seed 1 is (0 + 7 + 0) & 0xff = 7.
std::string Bytes(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + i / 977) & 0xff);
  return s;
}

// Reads the whole file in binary. A file that cannot be opened gives an empty string, because the
// stream yields no characters.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Returns sorted file names so they can be compared with vector literals in any creation order. A
// missing directory gives an empty list, so "gone" and "empty" pass the same check.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Falls back to /tmp when TMPDIR is unset or set to the empty string.
std::string TmpBase() {
  const char* env = std::getenv("TMPDIR");
  return env && *env ? env : "/tmp";
}

// Owns a fresh directory made by mkdtemp and removes it with everything inside when destroyed.
class TempDir {
 public:
  explicit TempDir(const std::string& base = TmpBase()) {
    std::string tmpl = base + "/zupo-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the real path once the call succeeds.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kBoundary = "zupo-test-boundary";

// A multipart body like the browser's: the file part first, then fields.
std::string Multipart(const std::optional<std::string>& file, const Fields& fields, int fileParts = 1,
                      std::string_view filename = "blob") {
  // Parts follow the browser's order: the file part first, then one part per field, in the order
  // given.
  std::string body;
  // The file part is repeated fileParts times; the refusal tests pass 2 here. When file is nullopt
  // the loop runs zero times and the body has no file part.
  for (int i = 0; file && i < fileParts; ++i) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            std::string(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + *file + "\r\n";
  }
  for (const auto& [k, v] : fields)
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  // The closing delimiter is the boundary with a trailing "--".
  return body + "--" + std::string(kBoundary) + "--\r\n";
}

const std::string kMultipartType = "multipart/form-data; boundary=" + std::string(kBoundary);

// Response holds the raw HTTP result together with its parsed JSON.
struct Response {
  int status = 0;
  net::Headers header;
  std::string body;
  // Parsed without exceptions, so a body that is not JSON leaves a discarded value; ExpectReply
  // then fails on is_object and prints the body.
  json reply;  // the body as JSON, when it is
};

// A handler served on loopback, with its queue and store in a temporary
// directory.
class Service {
 public:
  // tweak edits the settings before NewHandler runs, and setup installs hooks or seams before the
  // server starts. The defaults put the queue inside the store, set a 100 MiB file limit and a 1
  // MiB chunk limit, and turn CORS and Iso on, so files land under store/<token>/<name>.
  explicit Service(const std::function<void(Config&)>& tweak = {},
                   const std::function<void(Handler&)>& setup = {}) {
    Config c;
    // A queue nested in the store sits on the same file system as the store; the test that
    // compares inodes depends on that.
    c.Queue = (dir_.path() / "store" / "queue").string();
    c.Store = (dir_.path() / "store").string();
    c.Limit = 100 << 20;
    c.Chunk = 1 << 20;
    c.CORS = true;
    c.Iso = true;
    if (tweak) tweak(c);
    auto [h, err] = NewHandler(c);
    // A failing NewHandler throws, which fails the test that built the Service.
    if (err) throw std::runtime_error(err.what());
    handler_ = h;
    // The server calls the logger from its own threads, so log_ is only touched under mu_.
    handler_->WithLogger([this](std::string_view text) {
      const std::lock_guard lock(mu_);
      log_ += text;
    });
    if (setup) setup(*handler_);
    net::ServerOptions o;
    // Port 0 lets the system pick a free port; Addr() later reports the one that was bound.
    o.addr = "127.0.0.1:0";
    // The lambda keeps its own shared_ptr, so the handler outlives any request the server is still
    // running.
    o.handler = [h = handler_](net::ResponseWriter& w, net::Request& r) { h->ServeHTTP(w, r); };
    server_ = std::make_unique<net::Server>(std::move(o));
    // Listen runs before the serving thread starts, so the address is valid and connections queue
    // as soon as the constructor returns.
    if (ozk::Err e = server_->Listen()) throw std::runtime_error(e.what());
    // Serve's result is dropped; Serve returns once the destructor calls Shutdown.
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Shuts down with a 2 s grace period, then joins the serving thread. dir_ is declared first, so
  // the temporary directory is removed only after the server and handler are gone.
  ~Service() {
    server_->Shutdown(2s);
    thread_.join();
  }

  Handler& handler() { return *handler_; }
  std::string addr() const { return server_->Addr(); }
  // Both paths come from the handler's settings, so they follow any path a tweak set.
  fs::path queue() const { return handler_->Settings().Queue; }
  fs::path store() const { return handler_->Settings().Store; }
  std::string log() {
    const std::lock_guard lock(mu_);
    return log_;
  }

  // Every request goes to /upload. An empty type sends no Content-Type, which the handler reads as
  // a plain form with values only in the query.
  Response Do(const std::string& method, const std::string& query, const std::string& type, const std::string& body,
              const net::Headers& extra = {}) {
    net::ClientRequest req;
    req.method = method;
    // The query is joined with "?" only when there is one.
    req.url = "http://" + server_->Addr() + "/upload" + (query.empty() ? "" : "?" + query);
    req.header = extra;
    if (!type.empty()) req.header.Set("Content-Type", type);
    req.body = body;
    req.timeout = 30s;
    const net::ClientResponse resp = net::Do(req);
    Response r{resp.status, resp.header, resp.body, {}};
    // Parsing with allow_exceptions false never throws on a non-JSON body such as an empty one.
    r.reply = json::parse(resp.body, nullptr, false);
    return r;
  }

  // One chunk as the browser sends it.
  Response Chunk(const std::string& token, const std::string& name, const std::string& data, int idx, int cnt,
                 Fields extra = {}) {
    // The fields follow the file part, as the browser sends them. The md5 of the data is always
    // included, so chunks pass when Check is on. Extra fields are appended after the numbering
    // fields.
    Fields f = {{"name", name}, {"cnt", std::to_string(cnt)}, {"idx", std::to_string(idx)}, {"md5", Md5(data)}};
    f.insert(f.end(), extra.begin(), extra.end());
    return Do("POST", "t=" + token, kMultipartType, Multipart(data, f));
  }

  // A request without a chunk.
  Response Status(const std::string& token, const std::string& name, int cnt, const std::string& md5 = {}) {
    // A GET with no body carries no chunk, so the handler answers about the upload's state. Names
    // are put into the query unescaped, so callers pass plain names.
    std::string q = "t=" + token + "&name=" + name + "&cnt=" + std::to_string(cnt);
    if (!md5.empty()) q += "&md5=" + md5;
    return Do("GET", q, "", "");
  }

 private:
  TempDir dir_;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::string log_;
};

// The HTTP status is always 200; the outcome lives in the JSON code. A null data means the "data"
// key must be absent, while "" means it must be present and empty, as it is on success replies.
void ExpectReply(const Response& r, int code, const std::string& mesg, const json& data = nullptr) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  ASSERT_TRUE(r.reply.is_object()) << r.body;
  EXPECT_EQ(r.reply.value("code", 0), code) << r.body;
  EXPECT_EQ(r.reply.value("mesg", ""), mesg) << r.body;
  if (data.is_null()) EXPECT_FALSE(r.reply.contains("data")) << r.body;
  else EXPECT_EQ(r.reply["data"], data) << r.body;
}

// ---- settings and CORS ----

TEST(ZupoHandler, SettingsAnsweredWhateverTheHookSays) {
  // The admission hook refuses everything, yet "spec" is answered before the hook runs.
  Service svc(
      [](Config& c) {
        c.Check = true;
        c.Chunk = 1048576;
        c.Conns = 1;
        c.Limit = 104857600;
      },
      [](Handler& h) { h.OnBeforeUpload([](std::string&, net::Request&) { return ozk::Err(ozk::Error("no")); }); });
  for (const std::string method : {"GET", "POST"}) {
    const Response r = svc.Do(method, "spec", "", "");
    EXPECT_EQ(r.status, 200);
    // The settings body lists its keys in sorted order and carries no CORS header even though this
    // Service has CORS on.
    EXPECT_EQ(r.body, "{\"check\":true,\"chunk\":1048576,\"conns\":1,\"limit\":104857600,\"verify\":false}\n");
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    EXPECT_FALSE(r.header.Has("Access-Control-Allow-Origin"));
  }
  // The settings object has no code or mesg, so 0 and "" match it. A 403 from the hook would have
  // shown up as code 403.
  ExpectReply(svc.Do("GET", "spec=&t=x", "", ""), 0, "");  // "spec" with an empty value counts too
}

TEST(ZupoHandler, CorsPreflight) {
  Service on;
  // With CORS on, OPTIONS is answered with an empty 200 and the pre-flight headers.
  const Response r = on.Do("OPTIONS", "", "", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Methods"), "DELETE, POST, GET, OPTIONS");
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Headers"),
            "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With");
  // Other answers carry the headers too.
  EXPECT_EQ(on.Status("t", "nothing", 1).header.Get("Access-Control-Allow-Origin"), "*");

  // With CORS off, OPTIONS is handled like any other request and is refused for lacking a name.
  Service off([](Config& c) { c.CORS = false; });
  const Response plain = off.Do("OPTIONS", "", "", "");
  ExpectReply(plain, 400, "missing 'name'");
  EXPECT_FALSE(plain.header.Has("Access-Control-Allow-Origin"));
}

// ---- refusals ----

TEST(ZupoHandler, Refusals) {
  // pad is as long as the per-case chunk limit of 1000. A raw body of 3048 bytes is still read and
  // then refused by the chunk limit, while 3049 bytes hits the read limit with 413. The read limit
  // here therefore lies 2048 bytes above Chunk.
  const std::string pad(1000, 'x');
  struct Case {
    std::string what;
    std::string query, type, body;
    int code;
    std::string mesg;
    json data = nullptr;
    bool check = false;
  };
  // Integer errors carry data with the parse error, the key and the raw value. The 20-digit idx
  // overflows a 64-bit integer and fails as out of range. "%2B-1" decodes to "+-1". The "md5
  // compared without case" case passes the digest check with an uppercase digest and fails only
  // afterwards as an empty upload. A 1001-byte chunk with a wrong md5 reports the chunk limit, so
  // size is checked before the digest.
  const std::vector<Case> cases = {
      {"plain form without name", "t=a", "", "", 400, "missing 'name'"},
      {"raw body without name", "t=a", "application/octet-stream", "abc", 400, "missing 'name'"},
      {"cnt not a number", "t=a&name=f&cnt=x", "", "", 400, "not a valid integer",
       {{"err", "parsing \"x\": invalid syntax"}, {"key", "cnt"}, {"val", "x"}}},
      {"idx out of range", "t=a&name=f&idx=99999999999999999999", "", "", 400, "not a valid integer",
       {{"err", "parsing \"99999999999999999999\": value out of range"},
        {"key", "idx"},
        {"val", "99999999999999999999"}}},
      {"size with sign and sign", "t=a&name=f&size=%2B-1", "", "", 400, "not a valid integer",
       {{"err", "parsing \"+-1\": invalid syntax"}, {"key", "size"}, {"val", "+-1"}}},
      {"cnt zero", "t=a&name=f&cnt=0", "", "", 400, "'cnt' must be positive, given '0'"},
      {"idx negative", "t=a&name=f&idx=-1", "", "", 400, "'idx' must be positive, given '-1'"},
      {"size negative", "t=a&name=f&size=-5", "", "", 400, "'size' must not be negative, given '-5'"},
      {"md5 required", "t=a&name=f", "application/octet-stream", "abc", 400, "missing 'md5'", nullptr, true},
      {"bad content type", "t=a&name=f", "multipart/", "", 400, "mime: expected token after slash"},
      {"multipart without boundary", "t=a", "multipart/form-data", "", 400,
       "no multipart boundary param in Content-Type"},
      {"multipart without file part", "t=a", kMultipartType, Multipart(std::nullopt, {{"name", "f"}}), 400,
       "invalid multipart form (no matching file component)"},
      {"multipart with two file parts", "t=a", kMultipartType, Multipart("abc", {{"name", "f"}}, 2), 400,
       "invalid multipart form (file header count not 1)"},
      {"name that climbs", "t=a&name=..", "application/octet-stream", "abc", 400,
       "'name' must be a plain file name, given \"..\""},
      {"name with a slash", "t=a&name=a%2Fb", "application/octet-stream", "abc", 400,
       "'name' must be a plain file name, given \"a/b\""},
      {"token that climbs", "t=..&name=f", "application/octet-stream", "abc", 400,
       "token must be a plain path element, given \"..\""},
      {"token with a slash", "t=a%2Fb&name=f", "application/octet-stream", "abc", 400,
       "token must be a plain path element, given \"a/b\""},
      {"size mismatch", "t=a&name=f&size=10", "application/octet-stream", "01234567890", 400, "size mismatch"},
      {"md5 mismatch", "t=a&name=f&md5=00000000000000000000000000000000", "application/octet-stream", "abc", 400,
       "md5 mismatch, given: 00000000000000000000000000000000, actual: " + Md5("abc")},
      {"md5 compared without case", "t=a&name=f&md5=" + Upper(Md5("")) + "&size=0", "application/octet-stream", "", 400,
       "empty upload"},
      {"chunk above its limit but within the read limit", "t=a&name=f", "application/octet-stream",
       pad + std::string(2048, 'y'), 400, "chunk size 3048 exceeds limit 1000"},
      {"chunk limit wins over md5 mismatch", "t=a&name=f&md5=00", "application/octet-stream", pad + "y", 400,
       "chunk size 1001 exceeds limit 1000"},
      {"raw body past the read limit", "t=a&name=f", "application/octet-stream", pad + std::string(2049, 'y'), 413,
       "read limit exceeded"},
      {"multipart body past the read limit", "t=a", kMultipartType, Multipart(pad + std::string(2048, 'y'), {{"name", "f"}}),
       413, "read limit exceeded"},
      {"form body past the read limit", "t=a&name=f", "application/x-www-form-urlencoded", "file=" + pad + pad + pad + pad,
       413, "read limit exceeded"},
      {"status of a file never uploaded", "t=a&name=f", "", "", 404, "file not found"},
  };
  // Each case gets a fresh Service, so leftovers from one refusal cannot hide or fake another
  // case's result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Service svc([&](Config& cfg) {
      cfg.Chunk = 1000;
      cfg.Check = c.check;
    });
    // Every case is sent as a POST, whether or not it carries a chunk.
    ExpectReply(svc.Do("POST", c.query, c.type, c.body), c.code, c.mesg, c.data);
    // Refused chunks leave nothing behind, neither in the queue nor in the store.
    for (const auto& dir : {svc.queue() / "a", svc.store() / "a"}) EXPECT_EQ(Entries(dir), std::vector<std::string>{});
    // Spool files for parts written to disk sit in the queue root with a ".spool-" prefix; a
    // refusal must remove them as well.
    for (const auto& name : Entries(svc.queue())) EXPECT_FALSE(name.starts_with(".spool-")) << name;
  }
}

// ---- parameters ----

// A handler whose admission hook notes the name it reads from the form.
std::function<void(Handler&)> NoteAdmittedName(std::string& seen) {
  // seen is captured by reference, so the caller's string must outlive the Service. The hook runs
  // on a server thread, and the test reads seen only after the reply has arrived.
  return [&seen](Handler& h) {
    h.OnBeforeUpload([&seen](std::string&, net::Request& r) -> ozk::Err {
      seen = r.FormValue("name");
      return nullptr;
    });
  };
}

// The admission hook reads the name the file is stored under, whichever
// source gave it.
TEST(ZupoHandler, LaterSourcesReplaceEarlierOnes) {
  // cookie, query and body feed the same request. stored is the name the file should be admitted
  // and saved under.
  struct Case {
    std::string what, cookie, query, body, stored;
  };
  // The query beats the form body, and the body beats the cookie. When a query key is repeated,
  // its first value is taken. None of these requests gives cnt or idx, and each one completes as a
  // one-chunk upload.
  const std::vector<Case> cases = {
      {"query over form and cookie", "name=cookie.txt", "t=a&name=query.txt", "name=form.txt&file=hello", "query.txt"},
      {"form over cookie", "name=cookie.txt", "t=a", "name=form.txt&file=hello", "form.txt"},
      {"cookie alone", "name=cookie.txt", "t=a", "file=hello", "cookie.txt"},
      {"first value counts", "", "t=a&name=one.txt&name=two.txt", "file=hello", "one.txt"},
  };
  // The urlencoded "file" field supplies the content, so each request stores "hello" under
  // store/a/<name>.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string admitted;
    Service svc({}, NoteAdmittedName(admitted));
    net::Headers h;
    if (!c.cookie.empty()) h.Set("Cookie", c.cookie);
    ExpectReply(svc.Do("POST", c.query, "application/x-www-form-urlencoded", c.body, h), 200,
                "file uploaded successfully", "");
    EXPECT_EQ(admitted, c.stored);
    EXPECT_EQ(Entries(svc.store() / "a"), std::vector<std::string>{c.stored});
    EXPECT_EQ(ReadFile(svc.store() / "a" / c.stored), "hello");
  }
}

TEST(ZupoHandler, MultipartForms) {
  // The part has a filename with a directory and no Content-Type of its own.
  const std::string part = "--" + std::string(kBoundary) +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dir/from-part.txt\"\r\n\r\n"
                           "hello\r\n";
  const std::string field = "--" + std::string(kBoundary) +
                            "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nfrom-field.txt\r\n";
  const std::string end = "--" + std::string(kBoundary) + "--\r\n";
  struct Case {
    std::string what, body, stored;
  };
  // A "name" field wins over the part's filename wherever it sits in the body. Without the field,
  // the base name of the filename is used.
  const std::vector<Case> cases = {
      {"file part first", part + field + end, "from-field.txt"},
      {"file part last", field + part + end, "from-field.txt"},
      {"name from the part's file name", part + end, "from-part.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string admitted;
    Service svc({}, NoteAdmittedName(admitted));
    ExpectReply(svc.Do("POST", "t=a", kMultipartType, c.body), 200, "file uploaded successfully", "");
    EXPECT_EQ(admitted, c.stored);
    EXPECT_EQ(Entries(svc.store() / "a"), std::vector<std::string>{c.stored});
    EXPECT_EQ(ReadFile(svc.store() / "a" / c.stored), "hello");
  }
}

TEST(ZupoHandler, TokenFromClientAddressAndName) {
  Service svc([](Config& c) { c.Iso = true; });
  ExpectReply(svc.Do("POST", "name=f.txt", "application/octet-stream", "data"), 200, "file uploaded successfully", "");
  EXPECT_EQ(ReadFile(svc.store() / Md5("127.0.0.1:f.txt") / "f.txt"), "data");

  // With Iso off the token plays no part in the path, and the file lands directly in the store.
  Service flat([](Config& c) { c.Iso = false; });
  ExpectReply(flat.Do("POST", "t=tok&name=f.txt", "application/octet-stream", "data"), 200,
              "file uploaded successfully", "");
  EXPECT_EQ(ReadFile(flat.store() / "f.txt"), "data");
}

// ---- whole uploads ----

TEST(ZupoHandler, ThreeChunksInAnyOrder) {
  // 2,500,000 bytes are sent as chunks of 1,000,000, 1,000,000 and 500,000 bytes, each below the 1
  // MiB chunk limit.
  const std::string file = Bytes(2500000);
  const std::vector<std::string> chunks = {file.substr(0, 1000000), file.substr(1000000, 1000000),
                                           file.substr(2000000)};
  struct Case {
    std::vector<int> order;
    std::vector<std::string> progress;
  };
  // A 100 reply's data is the lowest index still missing. For the order 3,1,2: after 3 the missing
  // one is 1, after 1 it is 2, and chunk 2 completes the upload.
  for (const Case& c : {Case{{1, 2, 3}, {"2", "3"}}, Case{{3, 1, 2}, {"1", "2"}}, Case{{2, 3, 1}, {"1", "1"}}}) {
    SCOPED_TRACE(testing::PrintToString(c.order));
    Service svc([](Config& cfg) { cfg.Check = true; });
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      const Response r = svc.Chunk("tok", "big.bin", chunks[c.order[i] - 1], c.order[i], 3);
      if (i + 1 < c.order.size()) ExpectReply(r, 100, "awaiting next chunk", c.progress[i]);
      else ExpectReply(r, 200, "file uploaded successfully", "");
    }
    // A finished upload leaves no token directory in the queue, no spool files, and only the
    // merged file in the store.
    EXPECT_FALSE(fs::exists(svc.queue() / "tok"));
    EXPECT_EQ(Entries(svc.queue()), std::vector<std::string>{}) << "no spool files left";
    EXPECT_EQ(Entries(svc.store() / "tok"), std::vector<std::string>{"big.bin"});
    // EXPECT_TRUE keeps gtest from printing megabytes of bytes when the contents differ.
    EXPECT_TRUE(ReadFile(svc.store() / "tok" / "big.bin") == file);
  }
}

// A large file through real HTTP, chunk by chunk as the page sends it; the
// merged file's digest must be the digest of what was sent. Parts are held
// in memory under a chunk limit and spooled to disk without one.
TEST(ZupoHandler, HundredMiBMergedIntact) {
  // The same upload runs with a 1 MiB chunk limit, where parts are held in memory, and with none,
  // where they are spooled.
  for (const std::int64_t chunkLimit : {std::int64_t(1) << 20, std::int64_t(0)}) {
    SCOPED_TRACE(chunkLimit ? "held" : "spooled");
    Service svc([&](Config& c) {
      // 100 chunks of 1 MiB total exactly the 100 MiB limit and are accepted, so a file equal to
      // the limit passes.
      c.Limit = 100 << 20;
      c.Chunk = chunkLimit;
    });
    constexpr int kChunks = 100;
    // The expected digest is built up while sending, so the whole file never has to be kept.
    EVP_MD_CTX* sent = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sent, EVP_md5(), nullptr);
    for (int idx = 1; idx <= kChunks; ++idx) {
      const std::string chunk = Bytes(1 << 20, unsigned(idx));
      EVP_DigestUpdate(sent, chunk.data(), chunk.size());
      const Response r = svc.Chunk("big", "big.bin", chunk, idx, kChunks);
      // ASSERT stops the loop at the first chunk answered wrongly, instead of sending the rest
      // into a broken upload.
      ASSERT_EQ(r.reply.value("code", 0), idx < kChunks ? 100 : 200) << idx << ": " << r.body;
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(sent, sum, &n);
    EVP_MD_CTX_free(sent);
    std::string want;
    // The same hex encoding as Md5, so the two strings compare directly.
    for (unsigned i = 0; i < n; ++i) want += "0123456789abcdef"[sum[i] >> 4], want += "0123456789abcdef"[sum[i] & 15];

    const fs::path merged = svc.store() / "big" / "big.bin";
    // The size is checked first so that a short file fails before being read and hashed.
    ASSERT_EQ(fs::file_size(merged), std::uintmax_t(kChunks) << 20);
    EXPECT_EQ(Md5(ReadFile(merged)), want);
  }
}

// The queued files of one upload ("<name>.chunk_*").
std::vector<std::string> QueuedChunks(const fs::path& dir, const std::string& name) {
  // Keeps the entries that start with "<name>.chunk_", which is how queued chunks of an upload are
  // named.
  std::vector<std::string> chunks;
  for (auto& e : Entries(dir))
    if (e.starts_with(name + ".chunk_")) chunks.push_back(std::move(e));
  return chunks;
}

// Returns 0 when stat fails, so a missing file never matches a real inode.
ino_t Inode(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Chunks sent in order are written once, after the first chunk in its file,
// and the merge moves that file into the store instead of copying it; with
// the queue on another file system it is copied.
TEST(ZupoHandler, InOrderChunksAreJoinedInTheFirstChunksFile) {
  // 2500 bytes are sent as 1000, 1000 and 500. In the "apart" case the queue moves to a directory
  // under /dev/shm.
  const std::string file = Bytes(2500);
  for (const bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "queue on another file system" : "queue beside the store");
    // Made on every pass, but used only when apart is true.
    const TempDir elsewhere("/dev/shm");
    Service svc([&](Config& c) {
      if (apart) c.Queue = (elsewhere.path() / "queue").string();
    });
    ExpectReply(svc.Chunk("tok", "f.bin", file.substr(0, 1000), 1, 3), 100, "awaiting next chunk", "2");
    ExpectReply(svc.Chunk("tok", "f.bin", file.substr(1000, 1000), 2, 3), 100, "awaiting next chunk", "3");
    const fs::path first = svc.queue() / "tok" / "f.bin.chunk_1_of_3";
    // Chunk 2 has been appended to chunk 1's file (2000 bytes), and its own file stays as an empty
    // marker.
    EXPECT_EQ(fs::file_size(first), 2000u);
    EXPECT_EQ(fs::file_size(svc.queue() / "tok" / "f.bin.chunk_2_of_3"), 0u);
    const ino_t inode = Inode(first);
    ExpectReply(svc.Chunk("tok", "f.bin", file.substr(2000), 3, 3), 200, "file uploaded successfully", "");

    const fs::path stored = svc.store() / "tok" / "f.bin";
    EXPECT_TRUE(ReadFile(stored) == file);
    // The same inode means the merge renamed chunk 1's file into the store; a different one means
    // it copied the file across file systems.
    EXPECT_EQ(Inode(stored) == inode, !apart);
    // getxattr fails because the stored file does not carry the user.zupo.own attribute.
    EXPECT_LT(::getxattr(stored.c_str(), "user.zupo.own", nullptr, 0), 0) << "the queue's mark stays behind";
    EXPECT_FALSE(fs::exists(svc.queue() / "tok"));
  }
}

// A chunk sent again replaces its joined copy: the chunks joined after it
// are forgotten and asked for again, and the file holds what came last.
TEST(ZupoHandler, ChunkSentAgainReplacesItsJoinedCopy) {
  // Each send is a 1000-byte chunk filled with one character, so the merged file shows which copy
  // of each chunk won.
  struct Send {
    int idx;
    char fill;
    std::string progress;  // the reply's data; empty for the last answer
  };
  struct Case {
    std::string name;
    std::vector<Send> sends;
    std::string want;
  };
  // Trace of "a middle chunk": 1, 2 and 3 are joined; sending 2 again (as 'B') forgets 3, so the
  // reply asks for 3 again; 3 and then 4 complete the file as "aBcd".
  for (const Case& c : {
           Case{"a middle chunk",
                {{1, 'a', "2"}, {2, 'b', "3"}, {3, 'c', "4"}, {2, 'B', "3"}, {3, 'c', "4"}, {4, 'd', ""}},
                "aBcd"},
           Case{"the first chunk", {{1, 'a', "2"}, {2, 'b', "3"}, {1, 'A', "2"}, {2, 'b', "3"}, {3, 'c', "4"}, {4, 'd', ""}},
                "Abcd"},
           Case{"the last joined chunk", {{1, 'a', "2"}, {2, 'b', "3"}, {2, 'B', "3"}, {3, 'c', "4"}, {4, 'd', ""}},
                "aBcd"},
       }) {
    SCOPED_TRACE(c.name);
    Service svc;
    for (const Send& s : c.sends) {
      const Response r = svc.Chunk("tok", "f.bin", std::string(1000, s.fill), s.idx, 4);
      if (s.progress.empty()) ExpectReply(r, 200, "file uploaded successfully", "");
      else ExpectReply(r, 100, "awaiting next chunk", s.progress);
    }
    std::string want;
    for (const char fill : c.want) want += std::string(1000, fill);
    EXPECT_TRUE(ReadFile(svc.store() / "tok" / "f.bin") == want);
  }
}

// Bytes that an unfinished write left after the joined run are cut off; a
// first chunk cut short fails the upload rather than merge a wrong file.
TEST(ZupoHandler, JoinedRunWithLeftoversOrCutShort) {
  // 3000 bytes are sent as three 1000-byte chunks. The first two are joined into chunk 1's file
  // before that file is tampered with.
  const std::string file = Bytes(3000);
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut short" : "leftovers");
    Service svc;
    ExpectReply(svc.Chunk("tok", "f.bin", file.substr(0, 1000), 1, 3), 100, "awaiting next chunk", "2");
    ExpectReply(svc.Chunk("tok", "f.bin", file.substr(1000, 1000), 2, 3), 100, "awaiting next chunk", "3");
    const fs::path first = svc.queue() / "tok" / "f.bin.chunk_1_of_3";
    // Cutting the file to 1500 leaves it shorter than the two chunks it should hold; appending
    // text leaves bytes past the joined 2000.
    if (cut) fs::resize_file(first, 1500);
    else std::ofstream(first, std::ios::app) << "left over from a write that did not finish";
    const Response r = svc.Chunk("tok", "f.bin", file.substr(2000), 3, 3);
    // A short first chunk ends the upload with code 500 and a log line, and no file reaches the
    // store.
    if (cut) {
      EXPECT_EQ(r.reply.value("code", 0), 500) << r.body;
      EXPECT_NE(svc.log().find("first chunk of f.bin is cut short"), std::string::npos) << svc.log();
      EXPECT_FALSE(fs::exists(svc.store() / "tok" / "f.bin"));
    } else {
      ExpectReply(r, 200, "file uploaded successfully", "");
      EXPECT_TRUE(ReadFile(svc.store() / "tok" / "f.bin") == file);
    }
    // Whether the upload succeeded or failed, none of its chunks remain queued.
    EXPECT_EQ(QueuedChunks(svc.queue() / "tok", "f.bin"), std::vector<std::string>{});
  }
}

TEST(ZupoHandler, ResumedByStatusRequests) {
  Service svc([](Config& c) { c.Check = false; });
  const std::string file = Bytes(3000);
  ExpectReply(svc.Chunk("tok", "f.bin", file.substr(0, 1000), 1, 3), 100, "awaiting next chunk", "2");
  // With chunks 1 and 3 queued, the reply still asks for 2, the lowest missing index.
  ExpectReply(svc.Chunk("tok", "f.bin", file.substr(2000), 3, 3), 100, "awaiting next chunk", "2");
  // A status request tells what to send next and changes nothing.
  ExpectReply(svc.Status("tok", "f.bin", 3), 100, "awaiting next chunk", "2");
  EXPECT_EQ(Entries(svc.queue() / "tok"), (std::vector<std::string>{"f.bin.chunk_1_of_3", "f.bin.chunk_3_of_3"}));
  ExpectReply(svc.Chunk("tok", "f.bin", file.substr(1000, 1000), 2, 3), 200, "file uploaded successfully", "");

  // Once merged, a status request with any count reports success. A matching md5 also gives 200,
  // while a wrong one gives "file md5 mismatch" and leaves the stored file in place.
  ExpectReply(svc.Status("tok", "f.bin", 1), 200, "file uploaded successfully", "");
  ExpectReply(svc.Status("tok", "f.bin", 1, Md5(file)), 200, "file uploaded successfully", "");
  ExpectReply(svc.Status("tok", "f.bin", 1, "0123456789abcdef0123456789abcdef"), 400, "file md5 mismatch");
  ExpectReply(svc.Status("tok", "other.bin", 1), 404, "file not found");
  EXPECT_TRUE(fs::exists(svc.store() / "tok" / "f.bin"));
}

TEST(ZupoHandler, TooLargeAndEmptyFiles) {
  // Without a chunk limit only the queued total can tell a file is too large.
  Service svc([](Config& c) {
    // With Chunk 0 nothing bounds a single chunk, so the second 1000-byte chunk is refused only
    // because the total of 2000 exceeds 1500.
    c.Limit = 1500;
    c.Chunk = 0;
  });
  ExpectReply(svc.Chunk("tok", "f.bin", Bytes(1000), 1, 2), 100, "awaiting next chunk", "2");
  ExpectReply(svc.Chunk("tok", "f.bin", Bytes(1000), 2, 2), 413, "file too large");
  EXPECT_FALSE(fs::exists(svc.store() / "tok" / "f.bin"));

  // Two empty chunks complete an upload with no bytes. It is refused as empty, and its queue
  // directory is removed.
  ExpectReply(svc.Chunk("tok", "e.bin", "", 1, 2), 100, "awaiting next chunk", "2");
  ExpectReply(svc.Chunk("tok", "e.bin", "", 2, 2), 400, "empty upload");
  EXPECT_EQ(Entries(svc.store() / "tok"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(svc.queue() / "tok"));

  // Limit 0 refuses every file that has a byte.
  Service none([](Config& c) { c.Limit = 0; });
  // With Limit 0, even a one-byte file is too large.
  ExpectReply(none.Chunk("tok", "f.bin", "x", 1, 1), 413, "file too large");
}

// Chunk numbers outside the upload, and counts that only a file above the
// limit needs, are refused before anything reaches the queue.
TEST(ZupoHandler, ChunkNumbersOutsideTheUploadAreRefusedUnstored) {
  struct Case {
    std::string what;
    int idx;
    std::int64_t cnt;
    int code;
    std::string mesg;
  };
  // Limit 10000 with Chunk 1000 caps cnt at 10, since 11 × 1000 = 11000 exceeds the limit. The
  // int64 maximum cnt would overflow when multiplied and is refused all the same.
  const std::vector<Case> cases = {
      {"idx 0", 0, 2, 400, "'idx' must be positive, given '0'"},
      {"idx past cnt", 3, 2, 400, "'idx' must not exceed 'cnt' (2), given '3'"},
      {"cnt chunks above the limit", 1, 11, 413, "file too large"},
      {"cnt whose product overflows", 1, std::numeric_limits<std::int64_t>::max(), 413, "file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Service svc([](Config& cfg) {
      cfg.Limit = 10000;
      cfg.Chunk = 1000;
    });
    // The numbers go in the query here, so they are known before the body is read.
    const std::string fields = "t=tok&name=f.bin&idx=" + std::to_string(c.idx) + "&cnt=" + std::to_string(c.cnt);
    ExpectReply(svc.Do("POST", fields, "application/octet-stream", "abc"), c.code, c.mesg);
    EXPECT_EQ(Entries(svc.queue()), std::vector<std::string>{});
    // The browser's form: the chunk comes before the fields that number it.
    const Fields numbers = {{"name", "f.bin"}, {"idx", std::to_string(c.idx)}, {"cnt", std::to_string(c.cnt)}};
    // In the multipart form the numbers come after the chunk, yet the refusal still leaves no file
    // in the queue.
    ExpectReply(svc.Do("POST", "t=tok", kMultipartType, Multipart("abc", numbers)), c.code, c.mesg);
    EXPECT_EQ(Entries(svc.queue()), std::vector<std::string>{});
  }
  // The largest count the limit allows is taken.
  Service svc([](Config& cfg) {
    cfg.Limit = 10000;
    cfg.Chunk = 1000;
  });
  // 10 × 1000 equals the limit and is allowed. Only chunk 10 is queued, so the reply asks for 1.
  ExpectReply(svc.Chunk("tok", "f.bin", "abc", 10, 10), 100, "awaiting next chunk", "1");
  EXPECT_EQ(Entries(svc.queue() / "tok"), std::vector<std::string>{"f.bin.chunk_10_of_10"});
}

// Uploads begun under many names and never finished stop at the limit: the
// queue of one token holds no more bytes, nor more chunk files, than the
// largest single upload may.
TEST(ZupoHandler, QueueOfOneTokenIsCapped) {
  struct Case {
    std::string what;
    std::int64_t chunkLimit;
    std::size_t chunkSize;
    int taken;
  };
  // Limit 10000. Full 1000-byte chunks fill the queue after 10 names. Empty chunks are also capped
  // at 10 files, the 10000 / 1000 chunks one upload may have. With no chunk limit only bytes
  // count: three 3000-byte chunks make 9000, and a fourth would make 12000.
  const std::vector<Case> cases = {
      {"full chunks", 1000, 1000, 10},
      {"empty chunks still take a file each", 1000, 0, 10},
      {"no chunk limit: bytes alone", 0, 3000, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Service svc([&](Config& cfg) {
      cfg.Limit = 10000;
      cfg.Chunk = c.chunkLimit;
    });
    // Each name starts its own upload with chunk 1 of 2, and none is finished.
    constexpr int kNames = 20;
    for (int i = 0; i < kNames; ++i) {
      SCOPED_TRACE(i);
      const Response r = svc.Chunk("tok", "f" + std::to_string(i), Bytes(c.chunkSize, unsigned(i)), 1, 2);
      if (i < c.taken) ExpectReply(r, 100, "awaiting next chunk", "2");
      else ExpectReply(r, 413, "upload queue full");
    }
    const std::vector<std::string> queued = Entries(svc.queue() / "tok");
    // The refused names left nothing behind, so the queue holds exactly the accepted chunks.
    EXPECT_EQ(queued.size(), std::size_t(c.taken));
    std::uintmax_t bytes = 0;
    for (const auto& name : queued) bytes += fs::file_size(svc.queue() / "tok" / name);
    EXPECT_LE(bytes, 10000u);
    for (const auto& name : Entries(svc.queue())) EXPECT_FALSE(name.starts_with(".spool-")) << name;
    // Other tokens have queues of their own, and the full one still takes a
    // chunk in place of one it holds.
    ExpectReply(svc.Chunk("other", "f0", Bytes(c.chunkSize), 1, 2), 100, "awaiting next chunk", "2");
    // Resending f0's chunk 1 replaces the file already queued, so it needs no new room in a full
    // queue.
    ExpectReply(svc.Chunk("tok", "f0", Bytes(c.chunkSize), 1, 2), 100, "awaiting next chunk", "2");
  }
}

// An upload that failed leaves none of its chunks queued, and no later
// request calls it a success; other uploads of the token stay.
// The queue's room is weighed from what was put in it since it was last
// counted: room that uploads free when they end must come back, and room
// they take must still count, whatever order they come in.
TEST(ZupoHandler, QueueRoomComesBackAndIsTakenAgain) {
  // Trace: nine first chunks make 9000 bytes. Merging f0 and f1 and refusing f2 leaves six chunks,
  // 6000 bytes. f9 to f12 bring it to ten chunks and 10000 bytes, so f13 is refused and resending
  // f12 still fits.
  Service svc([](Config& cfg) {
    cfg.Limit = 10000;
    cfg.Chunk = 1000;
  });
  const auto first = [&](int i) { return svc.Chunk("tok", "f" + std::to_string(i), Bytes(1000, unsigned(i)), 1, 2); };
  for (int i = 0; i < 9; ++i) ExpectReply(first(i), 100, "awaiting next chunk", "2");
  // Three uploads end: two merged, one refused and cleared.
  for (int i = 0; i < 2; ++i)
    ExpectReply(svc.Chunk("tok", "f" + std::to_string(i), Bytes(1000, 9), 2, 2), 200, "file uploaded successfully", "");
  // A wrong md5 on f2's last chunk fails that upload and clears its queued chunk 1.
  ExpectReply(svc.Do("POST", "t=tok", kMultipartType,
                     Multipart(Bytes(1000, 9), {{"name", "f2"}, {"cnt", "2"}, {"idx", "2"}, {"md5", Md5("other")}})),
              400, "md5 mismatch, given: " + Md5("other") + ", actual: " + Md5(Bytes(1000, 9)));
  for (int i = 9; i < 13; ++i) ExpectReply(first(i), 100, "awaiting next chunk", "2");
  ExpectReply(first(13), 413, "upload queue full");
  // A chunk sent again takes its old one's place.
  ExpectReply(first(12), 100, "awaiting next chunk", "2");
  std::uintmax_t bytes = 0;
  const std::vector<std::string> queued = Entries(svc.queue() / "tok");
  for (const auto& name : queued) bytes += fs::file_size(svc.queue() / "tok" / name);
  EXPECT_EQ(queued.size(), 10u);
  EXPECT_EQ(bytes, 10000u);
}

TEST(ZupoHandler, FailedUploadLeavesNoChunks) {
  struct Case {
    std::string what;
    std::int64_t limit;
    Fields lastChunk;  // fields of the refused chunk 2 of 2
    int code;
    std::string mesg;
  };
  // Each case queues g.bin (4 bytes) and f.bin's 1000-byte chunk 1. Chunk 2 then fails: by the
  // 1500-byte limit (2000 in total), by a wrong md5, or by a declared size of 999.
  const std::string chunk = Bytes(1000);
  const std::vector<Case> cases = {
      {"too large", 1500, {}, 413, "file too large"},
      {"digest mismatch", 10000, {{"md5", Md5("other")}}, 400,
       "md5 mismatch, given: " + Md5("other") + ", actual: " + Md5(chunk)},
      {"size mismatch", 10000, {{"size", "999"}}, 400, "size mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Service svc([&](Config& cfg) {
      cfg.Limit = c.limit;
      // Chunk 0 lets the 1000-byte chunks through, so the "too large" case is decided by the file
      // total alone.
      cfg.Chunk = 0;
    });
    ExpectReply(svc.Chunk("tok", "g.bin", "kept", 1, 2), 100, "awaiting next chunk", "2");
    ExpectReply(svc.Chunk("tok", "f.bin", chunk, 1, 2), 100, "awaiting next chunk", "2");
    Fields f = {{"name", "f.bin"}, {"cnt", "2"}, {"idx", "2"}};
    f.insert(f.end(), c.lastChunk.begin(), c.lastChunk.end());
    ExpectReply(svc.Do("POST", "t=tok", kMultipartType, Multipart(chunk, f)), c.code, c.mesg);
    EXPECT_EQ(QueuedChunks(svc.queue() / "tok", "f.bin"), std::vector<std::string>{});
    EXPECT_EQ(Entries(svc.queue() / "tok"), std::vector<std::string>{"g.bin.chunk_1_of_2"});
    // After the failure, status requests with any count find nothing, rather than a partial
    // upload.
    for (const int cnt : {1, 2}) ExpectReply(svc.Status("tok", "f.bin", cnt), 404, "file not found");
    EXPECT_FALSE(fs::exists(svc.store() / "tok" / "f.bin"));
  }
}

// The chunks of "a" are not those of a file whose name starts with
// "a.chunk_": finishing "a" leaves that upload queued.
TEST(ZupoHandler, ClearingAnUploadSparesNamesThatExtendIt) {
  Service svc;
  // This upload's own chunk is named "a.chunk_1_of_2.chunk_1_of_2", which begins with the chunk
  // prefix of a file named "a".
  ExpectReply(svc.Chunk("tok", "a.chunk_1_of_2", "x", 1, 2), 100, "awaiting next chunk", "2");
  ExpectReply(svc.Chunk("tok", "a", "y", 1, 1), 200, "file uploaded successfully", "");
  EXPECT_EQ(Entries(svc.queue() / "tok"), std::vector<std::string>{"a.chunk_1_of_2.chunk_1_of_2"});
  ExpectReply(svc.Status("tok", "a.chunk_1_of_2", 2), 100, "awaiting next chunk", "2");
}

// A status request sees the queued chunks of its upload whatever count it
// names, and tells of success only when the file lies in the store.
TEST(ZupoHandler, StatusSeesQueuedChunksWhateverItsCount) {
  // 1500 bytes are sent as 1000 and 500, first with Verify off and then with it on.
  const std::string file = Bytes(1500);
  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verify" : "no verify");
    Service svc([&](Config& c) { c.Verify = verify; });
    ExpectReply(svc.Chunk("tok", "f.bin", file.substr(0, 1000), 1, 2), 100, "awaiting next chunk", "2");
    // While only chunk 1 is queued, counts of 1 and 2 both see it and ask for 2.
    for (const int cnt : {1, 2}) ExpectReply(svc.Status("tok", "f.bin", cnt), 100, "awaiting next chunk", "2");
    // The verification request (cnt 1, the whole file's digest) too.
    ExpectReply(svc.Status("tok", "f.bin", 1, Md5(file)), 100, "awaiting next chunk", "2");
    EXPECT_EQ(Entries(svc.queue() / "tok"), std::vector<std::string>{"f.bin.chunk_1_of_2"});

    // With Verify on, the last chunk is answered with 100 and data "0": every chunk is in, and the
    // upload awaits the request that carries the whole file's digest.
    ExpectReply(svc.Chunk("tok", "f.bin", file.substr(1000), 2, 2), verify ? 100 : 200,
                verify ? "awaiting next chunk" : "file uploaded successfully", verify ? "0" : "");
    ExpectReply(svc.Status("tok", "f.bin", 1, Md5(file)), 200, "file uploaded successfully", "");
    ExpectReply(svc.Status("tok", "f.bin", 2), 200, "file uploaded successfully", "");
    EXPECT_TRUE(ReadFile(svc.store() / "tok" / "f.bin") == file);
  }
}

// Every chunk queued and no request at work on them (the process ended
// between the last chunk and its merge): a status request merges them and
// says 200 only once the file is there.
TEST(ZupoHandler, StatusMergesACompleteQueue) {
  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verify" : "no verify");
    Service svc([&](Config& c) { c.Verify = verify; });
    // The chunk files are written by hand, as if every chunk had arrived and no request had merged
    // them.
    fs::create_directories(svc.queue() / "tok");
    std::ofstream(svc.queue() / "tok" / "f.bin.chunk_1_of_2") << "abc";
    std::ofstream(svc.queue() / "tok" / "f.bin.chunk_2_of_2") << "def";
    if (verify) {
      // In verify mode the status request reports "0" and waits; the request carrying the digest
      // of "abcdef" completes the upload.
      ExpectReply(svc.Status("tok", "f.bin", 2), 100, "awaiting next chunk", "0");
      ExpectReply(svc.Status("tok", "f.bin", 1, Md5("abcdef")), 200, "file uploaded successfully", "");
    } else {
      ExpectReply(svc.Status("tok", "f.bin", 2), 200, "file uploaded successfully", "");
    }
    EXPECT_EQ(ReadFile(svc.store() / "tok" / "f.bin"), "abcdef");
    EXPECT_FALSE(fs::exists(svc.queue() / "tok"));
  }
}

TEST(ZupoHandler, VerifyMode) {
  Service svc([](Config& c) { c.Verify = true; });
  const std::string file = Bytes(1500);
  ExpectReply(svc.Chunk("tok", "f.bin", file.substr(0, 1000), 1, 2), 100, "awaiting next chunk", "2");
  // After the last chunk the merged file sits in the store under the name "f.bin.chunk_1_of_1"
  // until it is verified.
  ExpectReply(svc.Chunk("tok", "f.bin", file.substr(1000), 2, 2), 100, "awaiting next chunk", "0");
  EXPECT_EQ(Entries(svc.store() / "tok"), std::vector<std::string>{"f.bin.chunk_1_of_1"});
  // Without the digest there is nothing to verify against.
  ExpectReply(svc.Status("tok", "f.bin", 1), 100, "awaiting next chunk", "0");
  // The matching digest gives the file its real name.
  ExpectReply(svc.Status("tok", "f.bin", 1, Md5(file)), 200, "file uploaded successfully", "");
  EXPECT_EQ(Entries(svc.store() / "tok"), std::vector<std::string>{"f.bin"});
  EXPECT_TRUE(ReadFile(svc.store() / "tok" / "f.bin") == file);

  // A wrong digest throws the merged file away.
  ExpectReply(svc.Chunk("tok", "g.bin", file, 1, 1), 100, "awaiting next chunk", "0");
  // After a wrong digest the file is gone, so the next status request reports 404.
  ExpectReply(svc.Status("tok", "g.bin", 1, Md5("other")), 400, "file md5 mismatch");
  ExpectReply(svc.Status("tok", "g.bin", 1, Md5(file)), 404, "file not found");
}

// ---- hooks ----

TEST(ZupoHandler, BeforeUploadHook) {
  std::string seenHost;
  Service svc({}, [&](Handler& h) {
    // The hook reads any form field, not only the name. Replacing the token moves the upload to
    // the "drawer" directory.
    h.OnBeforeUpload([&](std::string& token, net::Request& r) -> ozk::Err {
      seenHost = r.FormValue("host");
      if (r.FormValue("token") == "bad") return ozk::Error("HTTP/403 file upload prohibited");
      token = "drawer";
      return nullptr;
    });
  });
  // The refusal uses code 403 with the error's text as mesg, and nothing is queued under the token
  // the client sent.
  ExpectReply(svc.Chunk("ignored", "f.bin", "abc", 1, 1, {{"token", "bad"}, {"host", "web1"}}), 403,
              "HTTP/403 file upload prohibited");
  EXPECT_EQ(seenHost, "web1");
  EXPECT_FALSE(fs::exists(svc.queue() / "ignored"));
  ExpectReply(svc.Chunk("ignored", "f.bin", "abc", 1, 1, {{"token", "good"}, {"host", "web2"}}), 200,
              "file uploaded successfully", "");
  EXPECT_EQ(seenHost, "web2");
  EXPECT_EQ(ReadFile(svc.store() / "drawer" / "f.bin"), "abc");
}

TEST(ZupoHandler, AfterUploadHook) {
  struct Call {
    std::string name;
    int code;
  };
  std::vector<Call> calls;
  Service svc({}, [&](Handler& h) {
    // The hook sees the name as token/name because Iso is on. Returning nullopt for a 400 sends no
    // reply body at all.
    h.OnAfterUpload([&](const std::string& name, const Reply& reply, net::ResponseWriter&) -> std::optional<Reply> {
      calls.push_back({name, reply.Code()});
      if (reply.Code() == 400) return std::nullopt;
      return Reply(reply.Code(), "seen " + name);
    });
  });
  // The hook is not called for 100 or 404 replies, so it records only the 200 and the refused ".."
  // name.
  ExpectReply(svc.Chunk("tok", "f.bin", "ab", 1, 2), 100, "awaiting next chunk", "2");  // not shown to the hook
  ExpectReply(svc.Status("tok", "nothing", 1), 404, "file not found");               // nor this
  ExpectReply(svc.Chunk("tok", "f.bin", "cd", 2, 2), 200, "seen tok/f.bin");
  // The suppressed reply leaves a bare HTTP 200 with an empty body.
  const Response silent = svc.Do("POST", "t=tok&name=..", "application/octet-stream", "x");
  EXPECT_EQ(silent.status, 200);
  EXPECT_EQ(silent.body, "");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "tok/f.bin");
  EXPECT_EQ(calls[0].code, 200);
  EXPECT_EQ(calls[1].code, 400);
}

// Keeps what the process logs while it lives.
class CapturedLog final : public ozk::Writer {
 public:
  // Sends the process-wide log here while the object lives and gives it back to standard error on
  // destruction.
  CapturedLog() { ozk::SetLogWriter(this); }
  ~CapturedLog() override { ozk::SetLogWriter(ozk::Stderr()); }
  // Server threads may write at the same time, hence the lock.
  void Write(std::string_view text) override {
    const std::lock_guard lock(mu_);
    text_ += text;
  }
  std::string Text() {
    const std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(ZupoHandler, UnexpectedFailures) {
  CapturedLog log;
  Service svc({}, [](Handler& h) {
    // The hook throws instead of returning an error, which the handler must catch itself.
    h.OnBeforeUpload([](std::string& token, net::Request&) -> ozk::Err {
      if (token == "boom") throw ozk::Error("hook exploded");
      return nullptr;
    });
  });
  // Outside receiving: the client gets the failure's text, the log its
  // stack as well.
  ExpectReply(svc.Do("POST", "t=boom&name=f", "application/octet-stream", "x"), 500, "hook exploded");
  // The process log holds the failure's text followed by lines starting "- (", which come from its
  // stack.
  EXPECT_NE(log.Text().find("hook exploded\n- ("), std::string::npos) << log.Text();

  // While receiving: logged, "internal server error" with no detail.
  std::ofstream(svc.queue() / "blocked") << "a file where the token's directory belongs";
  ExpectReply(svc.Do("POST", "t=blocked&name=f", "application/octet-stream", "x"), 500, "internal server error", "");
  // The detail goes to the handler's logger, not to the client.
  EXPECT_NE(svc.log().find("zupo:recv: mkdir "), std::string::npos) << svc.log();
}

// ---- concurrency ----

// A client that sends its request in pieces, on a connection of its own.
class RawClient {
 public:
  // addr is "host:port", split at the last colon. A 30 s receive timeout keeps Answer from
  // hanging. Any failing step throws.
  explicit RawClient(const std::string& addr) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(std::uint16_t(std::stoi(addr.substr(colon + 1))));
    const timeval wait{30, 0};
    if (fd_ < 0 || ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
      throw std::runtime_error("connect " + addr);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE. The
      // loop resends until partial sends have covered all the data.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      data.remove_prefix(std::size_t(n));
    }
  }
  // Everything the server sends until it closes the connection.
  std::string Answer() {
    std::string text;
    char buf[4096];
    // Stops at end of stream, when the server closes on "Connection: close", or at an error such
    // as the receive timeout.
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) text.append(buf, std::size_t(n));
    return text;
  }

 private:
  int fd_;
};

// A chunk refused while another chunk of its upload is still arriving ends
// the upload all the same: the chunks go once that request is over, and it
// finishes undisturbed.
TEST(ZupoHandler, FailureWhileAChunkArrivesClearsTheUploadAfterIt) {
  Service svc;
  ExpectReply(svc.Chunk("tok", "f.bin", "one", 1, 3), 100, "awaiting next chunk", "2");
  RawClient slow(svc.addr());
  // Content-Length promises 6 bytes but only 3 are sent, so the server keeps reading this chunk.
  slow.Send(
      "POST /upload?t=tok&name=f.bin&cnt=3&idx=2 HTTP/1.1\r\nHost: zupo\r\nConnection: close\r\n"
      "Content-Type: application/octet-stream\r\nContent-Length: 6\r\n\r\ntwo");
  // The ".tmp" file shows that the chunk has begun to arrive.
  const fs::path arriving = svc.queue() / "tok" / "f.bin.chunk_2_of_3.tmp";
  // Waits up to 400 × 25 ms = 10 s for it.
  for (int look = 0; look < 400 && !fs::exists(arriving); ++look) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(arriving));

  // Chunk 3 fails its digest while chunk 2 is still arriving, which fails the whole upload.
  const std::string badDigest = "t=tok&name=f.bin&cnt=3&idx=3&md5=" + Md5("other");
  ExpectReply(svc.Do("POST", badDigest, "application/octet-stream", "three"), 400,
              "md5 mismatch, given: " + Md5("other") + ", actual: " + Md5("three"));
  // The last 3 bytes finish chunk 2. Its reply still reads as an ordinary 100 asking for 3, and
  // afterwards the upload's chunks are cleared.
  slow.Send("two");
  const std::string answer = slow.Answer();
  EXPECT_NE(answer.find(R"({"data":"3","mesg":"awaiting next chunk","code":100})"), std::string::npos) << answer;
  EXPECT_EQ(QueuedChunks(svc.queue() / "tok", "f.bin"), std::vector<std::string>{});
}

// Holds complete uploads before they are merged until released.
class MergeGate {
 public:
  // Called from the merge seam: it signals that a merge is waiting, then blocks until Release.
  // Each promise can be set once, so a gate serves a single merge.
  void Enter() {
    entered_.set_value();
    release_.get_future().wait();
  }
  // Fails the test if no merge reaches the gate within 20 s.
  void WaitEntered() { ASSERT_EQ(entered_.get_future().wait_for(20s), std::future_status::ready); }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> entered_, release_;
};

TEST(ZupoHandler, RateControl) {
  MergeGate gate;
  // Conns 1 allows a single request per token at a time.
  Service svc([](Config& c) { c.Conns = 1; },
              [&](Handler& h) { h.WithSeams({.beforeMerge = [&] { gate.Enter(); }}); });
  // The upload's only chunk goes through another thread, which stops at the gate just before the
  // merge.
  auto first = std::async(std::launch::async, [&] { return svc.Chunk("tok", "f.bin", "abc", 1, 1); });
  gate.WaitEntered();
  // The held request still counts against "tok", so a second request for that token is refused
  // with 429.
  ExpectReply(svc.Status("tok", "f.bin", 1), 429, "rate control: too many requests");
  ExpectReply(svc.Status("other", "f.bin", 1), 404, "file not found");  // other tokens are not affected
  gate.Release();
  ExpectReply(first.get(), 200, "file uploaded successfully", "");
  ExpectReply(svc.Status("tok", "f.bin", 1), 200, "file uploaded successfully", "");
}

TEST(ZupoHandler, StatusLeavesPendingMergeAlone) {
  MergeGate gate;
  Service svc({}, [&](Handler& h) { h.WithSeams({.beforeMerge = [&] { gate.Enter(); }}); });
  ExpectReply(svc.Chunk("tok", "f.bin", "abc", 1, 2), 100, "awaiting next chunk", "2");
  // The last chunk's request blocks at the gate with both chunks queued.
  auto last = std::async(std::launch::async, [&] { return svc.Chunk("tok", "f.bin", "def", 2, 2); });
  gate.WaitEntered();
  // Every chunk is there, but its merge has not run yet.
  ExpectReply(svc.Status("tok", "f.bin", 2), 100, "awaiting next chunk", "0");
  EXPECT_EQ(Entries(svc.queue() / "tok"), (std::vector<std::string>{"f.bin.chunk_1_of_2", "f.bin.chunk_2_of_2"}));
  gate.Release();
  ExpectReply(last.get(), 200, "file uploaded successfully", "");
  EXPECT_EQ(ReadFile(svc.store() / "tok" / "f.bin"), "abcdef");
  EXPECT_FALSE(fs::exists(svc.queue() / "tok"));
  ExpectReply(svc.Status("tok", "f.bin", 2), 200, "file uploaded successfully", "");
}

TEST(ZupoHandler, MergedFileThatNeverAppears) {
  // The seam deletes the token's queue before the merge, so the merged file never appears. Three
  // looks 10 ms apart give up quickly instead of the default 600 × 100 ms.
  Service svc({}, [](Handler& h) {
    h.WithSeams({.beforeMerge = [&h] { fs::remove_all(fs::path(h.Settings().Queue) / "tok"); },
                 .waitLooks = 3,
                 .waitPause = 10ms});
  });
  // When the merged file never shows up, the client gets code 504.
  ExpectReply(svc.Chunk("tok", "f.bin", "abc", 1, 1), 504, "file processing timeout");
}

// A queue or store removed while the service runs (by hand, or a janitor)
// is made again by the next upload.
TEST(ZupoHandler, MissingQueueAndStoreAreMadeAgain) {
  Service svc;
  // The queue lies inside the store, so removing the store also removes the queue.
  for (const auto& remove : {svc.queue(), svc.store()}) {
    fs::remove_all(remove);
    ExpectReply(svc.Chunk("tok", "f.bin", "abc", 1, 1), 200, "file uploaded successfully", "");
    EXPECT_EQ(ReadFile(svc.store() / "tok" / "f.bin"), "abc") << remove;
  }
}

TEST(ZupoHandler, ConcurrentUploadsOfOneToken) {
  Service svc;
  std::vector<std::future<Response>> uploads;
  // Six threads each send three chunks in order for their own name under one token.
  for (int i = 0; i < 6; ++i) {
    uploads.push_back(std::async(std::launch::async, [&svc, i] {
      const std::string name = "f" + std::to_string(i);
      Response r;
      // Each chunk's content names its file and index, so a merge that mixed chunks up would show
      // in the comparison below.
      for (int idx = 1; idx <= 3; ++idx) r = svc.Chunk("tok", name, name + ":" + std::to_string(idx), idx, 3);
      return r;
    }));
  }
  for (auto& u : uploads) ExpectReply(u.get(), 200, "file uploaded successfully", "");
  for (int i = 0; i < 6; ++i) {
    const std::string name = "f" + std::to_string(i);
    EXPECT_EQ(ReadFile(svc.store() / "tok" / name), name + ":1" + name + ":2" + name + ":3");
  }
  // Once the last upload of the token finishes, its queue directory is gone.
  EXPECT_FALSE(fs::exists(svc.queue() / "tok"));
}

// ---- construction and parts ----

TEST(ZupoHandler, NewHandlerCreatesDirectoriesOrFails) {
  TempDir tmp;
  Config c;
  // Neither path exists yet, and NewHandler creates the missing parents of both.
  c.Queue = (tmp.path() / "a" / "b" / "queue").string();
  c.Store = (tmp.path() / "c" / "store").string();
  auto [h, err] = NewHandler(c);
  ASSERT_FALSE(err) << err.what();
  EXPECT_TRUE(fs::is_directory(c.Queue));
  EXPECT_TRUE(fs::is_directory(c.Store));

  std::ofstream(tmp.path() / "file") << "x";
  // A queue below a regular file cannot be created. NewHandler returns no handler and an error
  // starting "mkdir <path>: ".
  c.Queue = (tmp.path() / "file" / "queue").string();
  auto [none, failure] = NewHandler(c);
  EXPECT_FALSE(none);
  EXPECT_TRUE(failure.Text().starts_with("mkdir " + c.Queue + ": ")) << failure.Text();
}

TEST(ZupoHandler, DefaultSettings) {
  TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  auto [h, err] = NewHandler();
  ASSERT_FALSE(err) << err.what();
  const Config& c = h->Settings();
  EXPECT_EQ(c.Queue, (tmp.path() / "zupo" / "queue").string());
  EXPECT_EQ(c.Store, (tmp.path() / "zupo").string());
  EXPECT_EQ(c.Limit, 1048576);
  EXPECT_TRUE(c.CORS);
  // The defaults turn off every other option and set the chunk limit and connection count to zero.
  EXPECT_FALSE(c.Iso || c.Check || c.Verify || c.Chunk || c.Conns);
}

TEST(ZupoHandler, ReplyJSON) {
  // JSON keys come out as data, mesg, code. An empty data is written out, while a Reply made
  // without data omits the key.
  EXPECT_EQ(Reply(200, "file uploaded successfully", "").JSON(),
            "{\"data\":\"\",\"mesg\":\"file uploaded successfully\",\"code\":200}\n");
  EXPECT_EQ(Reply(404, "file not found").JSON(), "{\"mesg\":\"file not found\",\"code\":404}\n");
  // what() gives "HTTP/<code> <mesg>", and OK holds for 200 but not for 100.
  EXPECT_STREQ(Reply(413, "file too large").what(), "HTTP/413 file too large");
  EXPECT_TRUE(Reply(200, "").OK());
  EXPECT_FALSE(Reply(100, "").OK());
}

// The caller hashes the first pieces itself until the pooled thread runs;
// the digest must come out the same whoever hashed which piece. Many at
// once, some pausing between pieces, so that the thread takes over at every
// point: before the first piece, in the middle and never.
TEST(ZupoAsyncMd5, PiecesHashInOrderWhoeverHashesThem) {
  // 3 MiB of data go through 24 concurrent digests, each fed pieces of its own sizes.
  const std::string data = Bytes(3 << 20, 5);
  std::vector<std::future<std::string>> digests;
  for (int run = 0; run < 24; ++run) {
    digests.push_back(std::async(std::launch::async, [&data, run] {
      detail::AsyncMd5 md5;
      std::size_t at = 0;
      // The piece size starts at 1 + run × 997 and becomes piece × 3 % 200000 + 1. Run 0 feeds 1,
      // 4, 13, 40, … bytes; run 1 feeds 998, 2995, 8986, …. The last piece is cut to what remains.
      for (std::size_t piece = 1 + std::size_t(run) * 997; at < data.size(); piece = piece * 3 % 200000 + 1) {
        const std::size_t n = std::min(piece, data.size() - at);
        md5.Add(data.data() + at, n);
        at += n;
        // Every third run pauses 100 µs between pieces, so the pooled thread's takeover lands at
        // different points.
        if (run % 3 == 0) std::this_thread::sleep_for(100us);
      }
      return md5.Hex();
    }));
  }
  const std::string want = Md5(data);
  for (auto& d : digests) EXPECT_EQ(d.get(), want);
}

TEST(ZupoRateCtl, CountsAndForgets) {
  // With a cap of 2, a third add for "a" is refused and not counted, so the count stays 2.
  detail::rateCtl rc(2);
  EXPECT_TRUE(rc.add("a"));
  EXPECT_TRUE(rc.add("a"));
  EXPECT_FALSE(rc.add("a"));
  EXPECT_EQ(rc.count("a"), 2);
  // Each del takes one away: from 2 to 1, and the freed slot lets an add through again.
  rc.del("a");
  EXPECT_EQ(rc.count("a"), 1);
  EXPECT_TRUE(rc.add("a"));
  rc.del("a");
  rc.del("a");
  EXPECT_EQ(rc.count("a"), 0);
  EXPECT_TRUE(rc.add("b"));
  // "b" was added at or before now, so sweeping with now + 600 keeps it, and now + 602 drops it.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  rc.sweep(now + 600);
  EXPECT_EQ(rc.count("b"), 1) << "seen 600 seconds ago: kept";
  rc.sweep(now + 602);
  EXPECT_EQ(rc.count("b"), 0);
}

}  // namespace
}  // namespace zupo
