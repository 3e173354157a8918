// Drawers, the host list, upload admission, the download listing and the
// download itself, served in-process through the route tables.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/router.h"
#include "ozk/ozk.h"
#include "safefs/safefs.h"
#include "zelno/api_download.h"
#include "zelno/api_hosts.h"
#include "zelno/conf.h"
#include "zelno/escort_test_support.h"
#include "zelno/filemgr.h"
#include "zelno/guest.h"
#include "zupo/handler.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using zelno::localTime;

// Collects what the code under test logs; the lock covers log lines that may be written from other
// threads.
class Capture final : public ozk::Writer {
 public:
  void Write(std::string_view t) override {
    const std::lock_guard lock(mu);
    text += t;
  }
  std::mutex mu;
  std::string text;
};

// Lowercase hex of the MD5 digest, two digits per byte with the high nibble first, so a byte 0x3c
// becomes "3c"; the upload form's md5 field carries this text.
std::string Md5(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += "0123456789abcdef"[sum[i] >> 4], hex += "0123456789abcdef"[sum[i] & 15];
  return hex;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // A missing file yields an empty string, since the failed stream gives an empty range.
  return {std::istreambuf_iterator<char>(f), {}};
}

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorted so that comparisons do not depend on the order in which the directory yields entries.
  std::sort(names.begin(), names.end());
  return names;
}

mode_t Umask() {
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// ---- the drawer record ----

TEST(DrawerTime, WritesAndReadsRFC3339) {
  using namespace std::chrono;
  // An instant in UTC; each case adds an offset and a fraction, and the text must show local wall
  // time.
  const auto at = sys_days(2024y / 1 / 31) + 15h + 59min + 59s;
  // Traced: 15:59:59 UTC at +08:00 reads 23:59:59, at -05:30 reads 10:29:59, and at +09:00 crosses
  // midnight into the next day. Fractions lose trailing zeros (120 ms gives .12, 1000 ns gives
  // .000001) and vanish when zero, while DateTime drops both fraction and offset.
  const struct {
    localTime t;
    std::string text, dateTime;
  } cases[] = {
      {{at + 123456789ns, 8h}, "2024-01-31T23:59:59.123456789+08:00", "2024-01-31 23:59:59"},
      {{at + 120ms, 0s}, "2024-01-31T15:59:59.12Z", "2024-01-31 15:59:59"},
      {{at, -(5h + 30min)}, "2024-01-31T10:29:59-05:30", "2024-01-31 10:29:59"},
      {{at + 1000ns, 9h}, "2024-02-01T00:59:59.000001+09:00", "2024-02-01 00:59:59"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.RFC3339(), c.text);
    EXPECT_EQ(c.t.DateTime(), c.dateTime);
    const localTime back = localTime::Parse(c.text);
    EXPECT_EQ(back.at, c.t.at) << c.text;
    EXPECT_EQ(back.offset, c.t.offset) << c.text;
  }
  // Refused in turn: empty text, a date alone, a time without zone, a day past the month's end,
  // hour 24, a dot without digits, an offset without colon, a space in place of T, trailing text
  // and a signed year.
  for (const char* bad : {"", "2024-01-31", "2024-01-31T23:59:59", "2024-02-30T00:00:00Z", "2024-01-31T24:00:00Z",
                          "2024-01-31T23:59:59.Z", "2024-01-31T23:59:59+0800", "2024-01-31 23:59:59Z",
                          "2024-01-31T23:59:59Zx", "+024-01-31T23:59:59Z"})
    EXPECT_THROW(localTime::Parse(bad), std::exception) << bad;

  // Now carries the local offset.
  const std::time_t secs = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // The offset must equal the C library's local offset for the current instant.
  EXPECT_EQ(localTime::Now().offset, std::chrono::seconds(tm.tm_gmtoff));
}

TEST(DrawerRecord, KeyOrderAndDecoding) {
  zelno::drawer d;
  d.Time = localTime::Parse("2024-01-31T23:59:59.5+08:00");
  d.UUID = "tok";
  d.Oper = "alice";
  d.Host = "web1";
  d.Addr = "10.0.0.2";
  d.Name = "a \"b\".txt";
  // Keys come out in a fixed order (time, uuid, oper, host, addr, name), quotes inside values are
  // escaped, and the record ends with a newline.
  const std::string text = d.Marshal();
  EXPECT_EQ(text,
            R"({"time":"2024-01-31T23:59:59.5+08:00","uuid":"tok","oper":"alice","host":"web1","addr":"10.0.0.2",)"
            R"("name":"a \"b\".txt"})"
            "\n");
  const zelno::drawer back = zelno::drawer::Unmarshal(text);
  // Marshal of the decoded record must give the same text byte for byte, so decoding keeps the
  // fraction and the offset.
  EXPECT_EQ(back.Marshal(), text);

  // Unknown keys are ignored, while a wrong type, an unparsable time, a non-object or truncated
  // text throws.
  EXPECT_EQ(zelno::drawer::Unmarshal(R"({"name":"x","extra":1})").Name, "x");
  for (const char* bad : {"", "[]", R"({"name":1})", R"({"time":"yesterday"})", "{"})
    EXPECT_THROW(zelno::drawer::Unmarshal(bad), std::exception) << bad;
}

TEST(DrawerTable, HundredDrawersPushOutTheLeastRecentlyUsed) {
  const std::string first = zelno::newDrawer("alice");
  const std::string second = zelno::newDrawer("alice");
  EXPECT_EQ(first.size(), 22u);
  EXPECT_NE(first, second);
  ASSERT_TRUE(zelno::drawers().Get(first));  // now the most recent
  // Traced: after two drawers and the Get, the order from oldest is second, first; 99 more make
  // 101, and the table, which holds 100, drops the oldest, which is second.
  for (int i = 0; i < 99; ++i) zelno::newDrawer("bob");
  EXPECT_TRUE(zelno::drawers().Peek(first));
  EXPECT_FALSE(zelno::drawers().Peek(second));
  EXPECT_EQ(zelno::drawers().Len(), 100u);
}

// ---- the greeter's side: admission and uploads through the route table ----

class Transfer : public ::testing::Test {
 protected:
  // The upload route is registered once per process, so every test of the
  // process shares the handler and its directories; each test starts empty.
  void SetUp() override {
    // Named by process id so that test processes running side by side use separate trees; the name
    // is the same for every test of this process, which the one-time setup below relies on.
    root_ = fs::temp_directory_path() / ("zelno-transfer-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "log/sessions");
    fs::create_directories(root_ / "store/queue");
    auto& c = zelno::Config();
    // The configuration is global; each test starts from defaults, which also clears the upload
    // settings that are put back from the saved pair further down.
    c = zelno::config{};
    c.Bind = "10.0.0.5";
    c.Port = 80;
    c.HttpPort = 8080;
    // "void" has no address, which admission refuses as an invalid host.
    c.Hosts = {{"web1", "10.77.0.2", "first"}, {"web2", "10.77.0.3", "second"}, {"void", "", ""}};
    c.Logging.Path = (root_ / "log").string();
    // Runs once per process: the handler is registered on the default router only once, and the
    // paths it takes from root_ stay right for later tests only because root_ depends on nothing
    // but the process id.
    static const auto upload = [this] {
      auto u = std::make_shared<zupo::Config>();
      u->Store = (root_ / "store").string();
      u->Queue = (root_ / "store/queue").string();
      u->Limit = 1 << 20;
      u->Chunk = 1 << 20;
      u->Iso = true;
      zelno::Config().Upload = u;
      zelno::Config().uh = ozk::Ensure(zupo::NewHandler(*u));
      zelno::installUploadHandler("/upload");
      return std::pair{u, zelno::Config().uh};
    }();
    // The saved pair is put back after the reset, so every test uses the one registered handler.
    std::tie(c.Upload, c.uh) = upload;
    // A fresh router for each test, since downloads_ belongs to the fixture.
    zelno::registerDownloadAPIs(downloads_);
    // Swapped in for the test and restored in TearDown, so log checks see only this test's lines.
    ozk::SetLogWriter(&log_);
  }
  void TearDown() override {
    ozk::SetLogWriter(ozk::Stderr());
    fs::remove_all(root_);
  }

  fs::path store() const { return root_ / "store"; }

  // One whole file in one chunk, as the page sends it; `query` is added to
  // the address.
  json Upload(const std::string& token, const std::string& host, const std::string& name, const std::string& data,
              const std::string& query = "") {
    const std::string b = "transfer-test-boundary";
    // A hand-built multipart body: the file part first, then one part per form field, where cnt
    // and idx of 1 make the whole file its only chunk; the token travels both in the form and in
    // the address's t parameter.
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
    for (const auto& [k, v] : {std::pair<std::string, std::string>{"name", name}, {"cnt", "1"}, {"idx", "1"},
                               {"host", host}, {"token", token}, {"md5", Md5(data)}})
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    body += "--" + b + "--\r\n";
    net::Request r("POST", "/upload?t=" + token + query);
    r.Header().Set("Content-Type", "multipart/form-data; boundary=" + b);
    r.SetRemoteAddr("192.0.2.7:5555");
    r.SetBody(std::move(body));
    net::RecordingWriter w;
    net::DefaultRouter().ServeHTTP(w, r);
    // Parsed with exceptions off, so an answer that is not JSON gives a discarded value instead of
    // throwing here.
    return json::parse(w.Body(), nullptr, false);
  }

  net::RecordingWriter Get(const std::string& target, const std::string& from, const std::string& host = "") {
    net::Request r("GET", target);
    r.SetRemoteAddr(from);
    if (!host.empty()) r.Header().Set("Host", host);
    net::RecordingWriter w;
    // Goes to the fixture's download router, not the default router that serves uploads.
    downloads_.ServeHTTP(w, r);
    return w;
  }

  fs::path root_;
  Capture log_;
  net::Router downloads_;
};

TEST_F(Transfer, AdmissionTable) {
  const std::string token = zelno::newDrawer("alice");
  const struct {
    std::string token, host;
    int code;
    std::string mesg;
  } cases[] = {
      {token, "web9", 403, "file upload invalid"},
      {token, "void", 403, "file upload invalid"},
      {"made-up-token", "web1", 403, "HTTP/403 file upload prohibited"},
      {token, "web1", 200, "file uploaded successfully"},
  };
  // Only the last case stores a file: an unknown host, a host without address and an unknown token
  // are refused first.
  for (const auto& c : cases) {
    const json reply = Upload(c.token, c.host, "a.txt", "alpha");
    EXPECT_EQ(reply.value("code", 0), c.code) << reply.dump();
    EXPECT_EQ(reply.value("mesg", ""), c.mesg) << reply.dump();
  }
  // The file lands under the store in a directory named by the token.
  EXPECT_EQ(ReadFile(store() / token / "a.txt"), "alpha");
}

// Without a drawer token of a signed-in guest, an upload is refused before a
// byte of its body is read.
TEST_F(Transfer, StrangersAreRefusedBeforeTheirBody) {
  class Untouchable final : public net::Reader {
   public:
    explicit Untouchable(bool& read) : read_(read) {}
    // Any call marks the body as touched.
    std::size_t Read(std::span<char>) override {
      read_ = true;
      return 0;
    }

   private:
    bool& read_;
  };
  // An unknown token, no t parameter at all, and an empty t following another parameter named
  // token.
  for (const std::string target : {"/upload?t=made-up-token", "/upload", "/upload?token=x&t="}) {
    bool read = false;
    net::Request r("POST", target);
    r.Header().Set("Content-Type", "multipart/form-data; boundary=b");
    r.SetRemoteAddr("192.0.2.7:5555");
    // The body claims 50 << 20 bytes but would deliver none; only whether Read is ever called
    // matters.
    r.SetBody(std::make_unique<Untouchable>(read), 50 << 20);
    net::RecordingWriter w;
    net::DefaultRouter().ServeHTTP(w, r);
    const json reply = json::parse(w.Body(), nullptr, false);
    EXPECT_EQ(reply.value("code", 0), 403) << target << ": " << w.Body();
    EXPECT_EQ(reply.value("mesg", ""), "HTTP/403 file upload prohibited") << target;
    EXPECT_FALSE(read) << target << ": the body was read";
  }
}

// A store removed while the greeter runs is made again: below it the queue
// by an upload's file, and the store itself by the admission of a request
// without one, with the mode it is given at start.
TEST_F(Transfer, RemovedStoreIsMadeAgain) {
  const std::string token = zelno::newDrawer("alice");
  fs::remove_all(store());
  // The first removal is undone by the upload itself, which puts its file under a store made
  // again.
  ASSERT_EQ(Upload(token, "web1", "a.txt", "alpha").value("code", 0), 200);
  EXPECT_EQ(ReadFile(store() / token / "a.txt"), "alpha");

  fs::remove_all(store());
  // A request with the upload's fields in the address and no file part; it ends in 404, but only
  // after the store has been made again.
  net::Request r("GET", "/upload?t=" + token + "&token=" + token + "&host=web1&name=a.txt&cnt=1&md5=" + Md5("alpha"));
  r.SetRemoteAddr("192.0.2.7:5555");
  net::RecordingWriter w;
  net::DefaultRouter().ServeHTTP(w, r);
  EXPECT_EQ(json::parse(w.Body(), nullptr, false).value("code", 0), 404) << w.Body();
  struct stat st{};
  ASSERT_EQ(::stat(store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u) << "whatever the umask";
  EXPECT_TRUE(fs::is_directory(store() / "queue"));
  // Admission alone brings back the drawer's record as well.
  EXPECT_TRUE(fs::exists(store() / token / "index.json"));
}

TEST_F(Transfer, OneDrawerKeepsEveryFileAndNamesTheLast) {
  const std::string token = zelno::newDrawer("alice");
  ASSERT_EQ(Upload(token, "web1", "a.txt", "alpha").value("code", 0), 200);
  ASSERT_EQ(Upload(token, "web1", "b.txt", "beta").value("code", 0), 200);
  EXPECT_EQ(ReadFile(store() / token / "a.txt"), "alpha");
  EXPECT_EQ(ReadFile(store() / token / "b.txt"), "beta");

  // The record names the latest upload, here the second.
  const std::string index = ReadFile(store() / token / "index.json");
  ASSERT_TRUE(index.ends_with("}\n")) << index;
  const json j = json::parse(index);
  // nlohmann::json sorts its keys; the order on disk is checked by position.
  EXPECT_LT(index.find("\"time\""), index.find("\"uuid\""));
  EXPECT_LT(index.find("\"uuid\""), index.find("\"oper\""));
  EXPECT_LT(index.find("\"oper\""), index.find("\"host\""));
  EXPECT_LT(index.find("\"host\""), index.find("\"addr\""));
  EXPECT_LT(index.find("\"addr\""), index.find("\"name\""));
  EXPECT_EQ(j["uuid"], token);
  EXPECT_EQ(j["oper"], "alice");
  EXPECT_EQ(j["host"], "web1");
  // The address is the host's from the configuration, not the client's remote address.
  EXPECT_EQ(j["addr"], "10.77.0.2");
  EXPECT_EQ(j["name"], "b.txt");
  const auto written = localTime::Parse(j["time"].get<std::string>()).at;
  // Within a minute of now, enough for a slow run without pinning the clock.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - written), 60s);
  // Replaced whole: no temporary stays beside it.
  EXPECT_EQ(Entries(store() / token), (std::vector<std::string>{"a.txt", "b.txt", "index.json"}));
  struct stat st{};
  ASSERT_EQ(::stat((store() / token).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u) << "whatever the umask";
  ASSERT_EQ(::stat((store() / token / "index.json").c_str(), &st), 0);
  // The record, unlike the directory, follows the umask: with 022 or 027 the check expects 0640,
  // with 077 it expects 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~Umask());
}

// An upload may not take the name of one of the drawer's own files, whichever
// field names it: it is refused, nothing is written and the record stays.
TEST_F(Transfer, NamesOfTheDrawersOwnFilesAreRefused) {
  const std::string token = zelno::newDrawer("alice");
  ASSERT_EQ(Upload(token, "web1", "a.txt", "alpha").value("code", 0), 200);
  const std::string record = ReadFile(store() / token / "index.json");
  const auto reserved = [](const char* name) { return ozk::Sprintf("file name %q is reserved", name); };
  // Reserved are the record itself, names starting with a dot and names with ".chunk_" in them, as
  // the cases show; "." and ".." fail sooner as not plain names, with 400.
  const struct {
    std::string name, query;
    int code;
    std::string mesg;
  } cases[] = {
      {"index.json", "", 403, reserved("index.json")},
      {".index.json", "", 403, reserved(".index.json")},
      {".a.txt", "", 403, reserved(".a.txt")},
      {"a.txt.chunk_1_of_2", "", 403, reserved("a.txt.chunk_1_of_2")},
      {"a.chunk_notes", "", 403, reserved("a.chunk_notes")},
      // The address's name is the one the file would be stored under.
      {"b.txt", "&name=index.json", 403, reserved("index.json")},
      {"..", "", 400, "'name' must be a plain file name, given \"..\""},
      {".", "", 400, "'name' must be a plain file name, given \".\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + c.query);
    // The payload is shaped like a record whose name leaves the store, so if any case wrote it
    // over index.json the comparison below would fail.
    const json reply = Upload(token, "web1", c.name, "{\"name\":\"../../../etc/shadow\"}\n", c.query);
    EXPECT_EQ(reply.value("code", 0), c.code) << reply.dump();
    EXPECT_EQ(reply.value("mesg", ""), c.mesg) << reply.dump();
    EXPECT_EQ(ReadFile(store() / token / "index.json"), record);
    // Neither the refused file nor any part of it appears in the drawer.
    EXPECT_EQ(Entries(store() / token), (std::vector<std::string>{"a.txt", "index.json"}));
  }
  // Nor does anything wait in the queue afterwards.
  EXPECT_EQ(Entries(store() / "queue"), std::vector<std::string>{});
}

// A record that cannot be written in full (here: over the file size limit,
// as on a full disk) refuses the upload and leaves the last record.
TEST_F(Transfer, AFailedRewriteLeavesTheLastRecord) {
  const std::string token = zelno::newDrawer("alice");
  ASSERT_EQ(Upload(token, "web1", "a.txt", "alpha").value("code", 0), 200);
  const std::string record = ReadFile(store() / token / "index.json");

  json reply;
  {
    // Writes past 16 bytes fail with EFBIG instead of a signal.
    const auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit drops: 16 bytes let the 4-byte file through, but not the record, which
    // is far longer.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    reply = Upload(token, "web1", "b.txt", "beta");
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldSignal);
  }
  EXPECT_EQ(reply.value("code", 0), 403) << reply.dump();
  EXPECT_NE(reply.value("mesg", "").find("file too large"), std::string::npos) << reply.dump();
  EXPECT_EQ(ReadFile(store() / token / "index.json"), record);
  // b.txt is absent too, so a record that cannot be written takes the file with it.
  EXPECT_EQ(Entries(store() / token), (std::vector<std::string>{"a.txt", "index.json"}));

  // With the old limits back the same upload succeeds.
  ASSERT_EQ(Upload(token, "web1", "b.txt", "beta").value("code", 0), 200);
  EXPECT_EQ(json::parse(ReadFile(store() / token / "index.json"))["name"], "b.txt");
}

TEST_F(Transfer, ExpiredDrawerRefusesUploadsButItsFileStaysDownloadable) {
  const std::string token = zelno::newDrawer("alice");
  ASSERT_EQ(Upload(token, "web1", "a.txt", "alpha").value("code", 0), 200);
  auto slot = zelno::drawers().Peek(token);
  ASSERT_TRUE(slot);
  // Set again with a 10 ms lifetime and outlived by 50 ms, the drawer is gone from the table.
  zelno::drawers().Set(token, *slot, 10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Upload(token, "web1", "b.txt", "beta").value("mesg", ""), "HTTP/403 file upload prohibited");
  // The listing and the download still find the file, which remains in the store on disk.
  EXPECT_NE(Get("/download/", "10.77.0.2:4000").Body().find("a.txt"), std::string::npos);
  EXPECT_EQ(Get("/download/" + token, "10.77.0.2:4000").Body(), "alpha");
}

TEST_F(Transfer, ListingForTheDrawersHostOnly) {
  // With no drawers at all the listing is a single fixed line.
  EXPECT_EQ(Get("/download/", "10.77.0.2:4000").Body(), "no file available for download\n");

  const std::string a = zelno::newDrawer("alice");
  const std::string b = zelno::newDrawer("bob");
  ASSERT_EQ(Upload(a, "web1", "old.txt", "1").value("code", 0), 200);
  ASSERT_EQ(Upload(b, "web1", "new.txt", "2").value("code", 0), 200);
  // Times are compared to the second: make the first one older.
  zelno::drawer d = zelno::drawer::Unmarshal(ReadFile(store() / a / "index.json"));
  d.Time.at -= std::chrono::hours(1);
  std::ofstream(store() / a / "index.json") << d.Marshal();
  // Unreadable drawers and strays are skipped.
  fs::create_directories(store() / "broken");
  std::ofstream(store() / "broken/index.json") << "{";
  std::ofstream(store() / "stray.txt") << "x";

  const auto w = Get("/download", "10.77.0.2:4000");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  const std::string na = zelno::drawer::Unmarshal(ReadFile(store() / a / "index.json")).Time.DateTime();
  const std::string nb = zelno::drawer::Unmarshal(ReadFile(store() / b / "index.json")).Time.DateTime();
  const std::string ua = "http://10.0.0.5:8080/download/" + a, ub = "http://10.0.0.5:8080/download/" + b;
  // Newest first, each as address => name (local time), then a usage hint naming the newest file;
  // the addresses are built from Bind and HttpPort.
  EXPECT_EQ(w.Body(), "2 files available for download:\n\n" + ub + " => new.txt (" + nb + ")\n" + ua +
                          " => old.txt (" + na + ")\n\nTo download 'new.txt', for example, use either:\n\n    curl -OJ " +
                          ub + "\nor\n    wget --content-disposition " + ub + "\n");

  // A client from the other host sees none of the first host's files.
  EXPECT_EQ(Get("/download/", "10.77.0.3:4000").Body(), "no file available for download\n");
  // A host name in the Host header sends the client to the address; an
  // address with a port is served.
  const auto named = Get("/download/", "10.77.0.2:4000", "bastion.example:8080");
  EXPECT_EQ(named.Status(), 302);
  EXPECT_EQ(named.Header().Get("Location"), "http://10.0.0.5:8080/download/");
  EXPECT_EQ(Get("/download/", "10.77.0.2:4000", "10.0.0.5:8080").Status(), 200);

  // Port 80 is left out of the addresses, and with one drawer removed the count drops to one and
  // the wording becomes singular.
  zelno::Config().HttpPort = 80;
  fs::remove_all(store() / a);
  EXPECT_EQ(Get("/download/", "10.77.0.2:4000").Body(),
            "1 file available for download:\n\nhttp://10.0.0.5/download/" + b + " => new.txt (" + nb +
                ")\n\nTo download 'new.txt', for example, use either:\n\n    curl -OJ http://10.0.0.5/download/" + b +
                "\nor\n    wget --content-disposition http://10.0.0.5/download/" + b + "\n");
}

TEST_F(Transfer, DownloadForItsHostWithARecordBesideTheSessions) {
  const std::string token = zelno::newDrawer("alice");
  // A name with a newline, which the download's header below must not carry as is.
  ASSERT_EQ(Upload(token, "web1", "report\nv2.txt", "payload").value("code", 0), 200);

  const auto w = Get("/download/" + token, "10.77.0.2:4000");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "payload");
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/octet-stream");
  // The newline becomes a space in the filename parameter.
  EXPECT_EQ(w.Header().Get("Content-Disposition"), "attachment; filename=report v2.txt");

  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y/%m/%d", &tm);
  // Session records live under the logging path by local date as year/month/day, then by host and
  // token.
  const fs::path record = root_ / "log/sessions" / date / "web1" / token;
  for (const char* name : {"report\nv2.txt", "index.json"}) {
    struct stat a{}, b{};
    ASSERT_EQ(::stat((record / name).c_str(), &a), 0) << name;
    ASSERT_EQ(::stat((store() / token / name).c_str(), &b), 0) << name;
    // Equal inode numbers within the one tree show that both paths are the same file.
    EXPECT_EQ(a.st_ino, b.st_ino) << name;  // a hard link
  }
  // A second download the same day finds the links in place.
  EXPECT_EQ(Get("/download/" + token, "10.77.0.2:4000").Body(), "payload");

  const auto foreign = Get("/download/" + token, "10.77.0.3:4000");
  EXPECT_EQ(foreign.Status(), 403);
  EXPECT_EQ(foreign.Body(), "file download prohibited");
  // The refusal is also logged with the client's address and the drawer's.
  EXPECT_NE(log_.text.find("file download prohibited: client from '10.77.0.3' cannot access file for '10.77.0.2'"),
            std::string::npos)
      << log_.text;
  // A token never issued, the queue directory and percent-encoded parent references are all
  // unknown drawers to the download route.
  for (const std::string t : {"never-issued", "queue", "..%2Fstore", "%2E%2E"}) {
    const auto unknown = Get("/download/" + t, "10.77.0.2:4000");
    EXPECT_EQ(unknown.Status(), 404) << t;
    EXPECT_EQ(unknown.Body(), "file download invalid") << t;
  }
}

TEST_F(Transfer, DamagedDrawerIsAFailureNotAFile) {
  const std::string token = zelno::newDrawer("alice");
  ASSERT_EQ(Upload(token, "web1", "a.txt", "alpha").value("code", 0), 200);
  // The record now names a path outside the drawer, and the download must fail instead of sending
  // it.
  std::ofstream(store() / token / "index.json") << "{\"addr\":\"10.77.0.2\",\"name\":\"../../etc/passwd\"}";
  const auto w = Get("/download/" + token, "10.77.0.2:4000");
  // The framework's failure answer: an envelope with code 500.
  EXPECT_EQ(json::parse(w.Body(), nullptr, false).value("code", 0), 500) << w.Body();
  // No attachment header means no file answer was started.
  EXPECT_EQ(w.Header().Get("Content-Disposition"), "");
}

TEST(DownloadRedirect, PointsAtTheDownloadService) {
  auto& c = zelno::Config();
  // No fixture here, so the configuration is reset by hand.
  c = zelno::config{};
  c.Bind = "10.0.0.5";
  c.Port = 443;
  for (const auto& [port, target, want] : {std::tuple{80, "/download/abc", "http://10.0.0.5/download/abc"},
                                           std::tuple{8080, "/download", "http://10.0.0.5:8080/download"}}) {
    c.HttpPort = port;
    net::Request r("GET", target);
    net::RecordingWriter w;
    zelno::redirect(w, r);
    EXPECT_EQ(w.Status(), 302);
    EXPECT_EQ(w.Header().Get("Location"), want);
    EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Body(), std::string("Redirecting... if you are using CURL, always add '-L' to let it follow redirection "
                                    "automatically, such as:\n\n    curl -L ") +
                            want + "\n\n");
  }
}

// With one port for both (plain HTTP with the defaults), the web service is
// the download service: a redirect would send the client to itself.
TEST_F(Transfer, WebServiceServesDownloadsOnTheDownloadPort) {
  auto& c = zelno::Config();
  // With Port and HttpPort equal, the requests below go to the default router, where
  // initDownloadAPIs has put the downloads.
  c.Port = c.HttpPort = 8080;
  zelno::initDownloadAPIs();
  const std::string token = zelno::newDrawer("alice");
  ASSERT_EQ(Upload(token, "web1", "a.txt", "payload").value("code", 0), 200);
  const auto get = [](const std::string& target, const std::string& from) {
    net::Request r("GET", target);
    r.SetRemoteAddr(from);
    r.Header().Set("Host", "10.0.0.5:8080");
    net::RecordingWriter w;
    net::DefaultRouter().ServeHTTP(w, r);
    return w;
  };

  const auto list = get("/download/", "10.77.0.2:4000");
  EXPECT_EQ(list.Status(), 200);
  const std::string url = "http://10.0.0.5:8080/download/" + token;
  EXPECT_NE(list.Body().find("    curl -OJ " + url + "\n"), std::string::npos) << list.Body();
  const auto file = get("/download/" + token, "10.77.0.2:4000");
  EXPECT_EQ(file.Status(), 200);
  EXPECT_EQ(file.Body(), "payload");

  // The checks on the client's host still apply on the shared port.
  EXPECT_EQ(get("/download/", "10.77.0.3:4000").Body(), "no file available for download\n");
  const auto foreign = get("/download/" + token, "10.77.0.3:4000");
  EXPECT_EQ(foreign.Status(), 403);
  EXPECT_EQ(foreign.Body(), "file download prohibited");
}

// ---- the host list, against a stand-in control API ----

TEST(HostList, AnswersSignedInGuestsWithAFreshDrawer) {
  // Runs in a child process that enters its own network namespace; where none can be made, the
  // child prints a marker and returns, and the parent skips on that exact output.
  const auto o = escort_test::InChild([] {
    if (!escort_test::EnterPrivateNetwork()) {
      std::fputs("no private network namespace\n", stdout);
      return;
    }
    Capture log;
    ozk::SetLogWriter(&log);
    const std::string signed_in = zelno::newGuestId();
    // FakeControl answers with a login only for a request carrying the signed-in guest id; every
    // other request gets a 404 envelope.
    escort_test::FakeControl fake([&signed_in](const escort_test::ControlRequest& r) {
      if (r.target.find("cookie=" + signed_in) != std::string::npos)
        return escort_test::ControlAnswer{200, R"({"code":200,"data":{"login":"alice","token":"T-1"}})"};
      return escort_test::ControlAnswer{200, R"({"code":404})"};
    });
    auto& c = zelno::Config();
    c = zelno::config{};
    zelno::initHostsAPI();
    const auto get = [](const std::string& cookie) {
      net::Request r("GET", "/api/hosts");
      r.SetRemoteAddr("192.0.2.7:5555");
      if (!cookie.empty()) r.Header().Set("Cookie", "zelno_guest_id=" + cookie);
      net::RecordingWriter w;
      net::DefaultRouter().ServeHTTP(w, r);
      return json::parse(w.Body(), nullptr, false);
    };

    const json none = get(signed_in);
    EXPECT_EQ(none["code"], 200) << none.dump();
    // With no hosts configured the answer still succeeds, with hosts null rather than an empty
    // list.
    EXPECT_TRUE(none["data"]["hosts"].is_null()) << none.dump();

    c.Hosts = {{"web1", "10.77.0.2", "first"}, {"web2", "10.77.0.3", "second"}};
    const json a = get(signed_in), b = get(signed_in);
    EXPECT_EQ(a["data"]["hosts"], json::parse(R"([{"name":"web1","addr":"10.77.0.2","desc":"first"},
                                                  {"name":"web2","addr":"10.77.0.3","desc":"second"}])"));
    const std::string ta = a["data"]["token"], tb = b["data"]["token"];
    EXPECT_EQ(ta.size(), 22u);
    // Each call issues a new drawer, even for the same guest.
    EXPECT_NE(ta, tb);
    auto slot = zelno::drawers().Peek(ta);
    ASSERT_TRUE(slot);
    // The drawer is filed under the login that the control API returned.
    EXPECT_EQ((*slot)->d.Oper, "alice");
    EXPECT_TRUE(zelno::drawers().Peek(tb));

    // Three refusals: no cookie, an id that was never issued, and an issued id that the control
    // API does not know.
    EXPECT_EQ(get(""), json::parse(R"({"code":401})"));
    EXPECT_EQ(get("stranger"), json::parse(R"({"code":401})")) << "not an issued id";
    EXPECT_EQ(get(zelno::newGuestId()), json::parse(R"({"code":401})")) << "issued, never signed in";
    EXPECT_NE(log.text.find("[192.0.2.7:5555] /api/hosts: failed to get cookie 'zelno_guest_id'"),
              std::string::npos)
        << log.text;
    // The first log line belongs to the missing cookie, this one to an id whose token lookup
    // failed.
    EXPECT_NE(log.text.find("[192.0.2.7:5555] /api/hosts: failed to get token: "), std::string::npos) << log.text;
  });
  if (o.out == "no private network namespace\n") GTEST_SKIP() << "no network namespace";
  EXPECT_EQ(o.status, 0) << o.out << o.err;
}

}  // namespace
