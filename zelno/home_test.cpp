/*
 * Tests the "/" handler by calling serveHome directly on recorded requests, against a fresh web
 * root in the temp directory and a config reset for each test. The fixture reads the built-in home
 * page once and passes it to every Serve call. It also sends the ozk log into a Capture, so tests
 * can check the exact lines the handler logs. The cases cover the guest cookie and its Secure
 * flag, which guest ids are kept, the filled and escaped download commands, the POST heartbeat,
 * method rejection, static files from disk and built in, and content types by extension.
 */
#include "zelno/home.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "adm/cookie.h"
#include "ozk/ozk.h"
#include "resources/resources.h"
#include "zelno/conf.h"
#include "zelno/escort_test_support.h"

namespace {

namespace fs = std::filesystem;

class Capture final : public ozk::Writer {
 public:
  // Appends under the lock, so concurrent log writes never interleave inside text.
  void Write(std::string_view t) override {
    std::lock_guard lock(mu);
    text += t;
  }
  std::mutex mu;
  std::string text;
};

class Home : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id and the test's name, so parallel runs and the
    // separate tests of this suite get distinct roots.
    root_ = fs::temp_directory_path() / ("zelno-home-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "www/css");
    auto& c = zelno::Config();
    // Resets the global config to defaults, so fields a previous test changed (HttpsDomain,
    // HttpPort, Bind) do not leak into this one.
    c = zelno::config{};
    c.WebRoot = (root_ / "www").string();
    c.Bind = "10.0.0.5";
    // With port 80 the download URLs leave the port out, which the first check in DownloadCommands
    // relies on.
    c.HttpPort = 80;
    page_ = std::string(*resources::Read("resources/home.html"));
    ozk::SetLogWriter(&log_);
  }
  void TearDown() override {
    // Logging goes back to stderr before the fixture, and log_ with it, is destroyed.
    ozk::SetLogWriter(ozk::Stderr());
    fs::remove_all(root_);
  }

  // Sends one request through serveHome with a fixed remote address, which appears in brackets at
  // the start of each log line. An empty cookie means no Cookie header at all.
  net::RecordingWriter Serve(const std::string& method, const std::string& target, const std::string& cookie = "") {
    net::Request r(method, target);
    r.SetRemoteAddr("192.0.2.7:5555");
    if (!cookie.empty()) r.Header().Set("Cookie", cookie);
    net::RecordingWriter w;
    zelno::serveHome(w, r, page_);
    return w;
  }

  fs::path root_;
  std::string page_;
  Capture log_;
};

TEST_F(Home, FirstVisitGetsAGuestCookie) {
  const auto w = Serve("GET", "/");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=utf-8");
  const auto set = std::string(w.Header().Get("Set-Cookie"));
  ASSERT_TRUE(set.starts_with("zelno_guest_id=")) << set;
  // 15 is the length of "zelno_guest_id=", so the substring up to the first ';' is the id itself.
  const auto id = set.substr(15, set.find(';') - 15);
  EXPECT_TRUE(zelno::isIssuedGuestId(id)) << id;
  EXPECT_NE(set.find("Path=/"), std::string::npos);
  EXPECT_NE(set.find("HttpOnly"), std::string::npos);
  // Without HttpsDomain the cookie has no Secure flag; setting a domain below adds it.
  EXPECT_EQ(set.find("Secure"), std::string::npos);
  EXPECT_NE(w.Body().find("/tty/?arg=" + id), std::string::npos);
  EXPECT_NE(w.Body().find("data-guest=\"" + id + "\""), std::string::npos);
  EXPECT_EQ(w.Body().find("SESSION_COOKIE"), std::string::npos);
  // The log holds only GuestTag of the id, not the raw value.
  EXPECT_NE(log_.text.find("[192.0.2.7:5555] GET home, created zelno_guest_id: " + adm::GuestTag(id) + "\n"), std::string::npos);

  zelno::Config().HttpsDomain = "zelno.example";
  EXPECT_NE(std::string(Serve("GET", "/").Header().Get("Set-Cookie")).find("Secure"), std::string::npos);
}

TEST_F(Home, OnlyAnIssuedIdIsKept) {
  const std::string a = zelno::newGuestId(), b = zelno::newGuestId();
  std::string altered = a;
  // Changing the first character gives a value of the right form that was never issued.
  altered[0] = altered[0] == 'A' ? 'B' : 'A';
  const std::string planted[] = {
      altered,
      "AAAAAAAAAAAAAAAAAAAAAA",
      "</script><script>document.title='pwned'</script>",
      "\"><img src=x onerror=alert(1)>",
  };
  struct Case {
    std::string cookie;
    std::string kept;  // empty: a fresh id is given
  };
  // With two guest cookies, the first issued one is kept: a before b keeps a, while an unissued
  // first value is passed over for b. Each planted value alone then gets a fresh id.
  std::vector<Case> cases = {
      {"zelno_guest_id=" + a + "; zelno_guest_id=" + b, a},
      {"zelno_guest_id=" + planted[1] + "; zelno_guest_id=" + b, b},
  };
  for (const auto& p : planted) cases.push_back({"other=1; zelno_guest_id=" + p, ""});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie);
    log_.text.clear();
    const auto w = Serve("GET", "/", c.cookie);
    const std::string set(w.Header().Get("Set-Cookie"));
    std::string id = c.kept;
    if (c.kept.empty()) {
      ASSERT_TRUE(set.starts_with("zelno_guest_id=")) << set;
      id = set.substr(15, set.find(';') - 15);
      EXPECT_TRUE(zelno::isIssuedGuestId(id)) << id;
      EXPECT_NE(log_.text.find("created zelno_guest_id: " + adm::GuestTag(id) + "\n"), std::string::npos) << log_.text;
    } else {
      // A kept id sets no new cookie.
      EXPECT_EQ(set, "");
      EXPECT_NE(log_.text.find("GET home, zelno_guest_id=" + adm::GuestTag(id) + "\n"), std::string::npos) << log_.text;
    }
    EXPECT_NE(w.Body().find("/tty/?arg=" + id + "\""), std::string::npos);
    EXPECT_NE(w.Body().find("data-guest=\"" + id + "\""), std::string::npos);
    // No planted string, script and markup included, may reach either the page or the log.
    for (const auto& p : planted) {
      EXPECT_EQ(w.Body().find(p), std::string::npos) << p;
      EXPECT_EQ(log_.text.find(p), std::string::npos) << p;
    }
  }
}

TEST_F(Home, DownloadCommands) {
  EXPECT_NE(Serve("GET", "/").Body().find("wget --content-disposition http://10.0.0.5/download/"), std::string::npos);
  zelno::Config().HttpPort = 8080;
  const auto body = Serve("GET", "/").Body();
  EXPECT_NE(body.find("wget --content-disposition http://10.0.0.5:8080/download/"), std::string::npos);
  EXPECT_NE(body.find("curl -OJ http://10.0.0.5:8080/download/"), std::string::npos);
  EXPECT_EQ(zelno::downloadUrl("tok"), "http://10.0.0.5:8080/download/tok");
}

TEST_F(Home, PageValuesAreEscapedAndFilledOnce) {
  struct {
    std::string bind, want, absent;
  } cases[] = {
      {"10.0.0.5\"'<b>&", "text=\"wget --content-disposition http://10.0.0.5&quot;&#39;&lt;b&gt;&amp;/download/\"",
       "<b>"},
      // A filled value that holds another placeholder's name keeps it.
      {"DOWNLOAD_BY_CURL", "text=\"wget --content-disposition http://DOWNLOAD_BY_CURL/download/\"",
       "http://curl -OJ"},
  };
  // The first case expects each of " ' < > & turned into its entity inside the attribute.
  for (const auto& c : cases) {
    zelno::Config().Bind = c.bind;
    const auto body = Serve("GET", "/").Body();
    EXPECT_NE(body.find(c.want), std::string::npos) << c.bind;
    EXPECT_EQ(body.find(c.absent), std::string::npos) << c.bind;
  }
}

TEST_F(Home, HeartbeatAndMethods) {
  // No cookie, an unissued short value and an unissued well-formed one each still get OK, but the
  // log says the heartbeat was skipped.
  for (const std::string cookie : {"", "zelno_guest_id=G", "zelno_guest_id=AAAAAAAAAAAAAAAAAAAAAA"}) {
    log_.text.clear();
    const auto w = Serve("POST", "/?dialog=abc", cookie);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "OK\n");
    EXPECT_EQ(log_.text, "[192.0.2.7:5555] POST home, no zelno_guest_id, skipped\n") << cookie;
  }
  const std::string id = zelno::newGuestId();
  auto w = Serve("POST", "/?dialog=abc", "zelno_guest_id=" + id);
  EXPECT_EQ(w.Body(), "OK\n");
  EXPECT_NE(log_.text.find("POST home, refreshed dialog 'abc' for guest '" + adm::GuestTag(id) + "'\n"), std::string::npos);
  // PUT on "/" answers 405, while StaticFiles expects a PUT on a static path to be served.
  w = Serve("PUT", "/");
  EXPECT_EQ(w.Status(), 405);
  EXPECT_EQ(w.Body(), "method not allowed\n");
}

TEST_F(Home, HeartbeatRenewsTheSignInOfItsWindow) {
  // Runs in a child process, where exit status 77 means no private network could be entered, so
  // the test is skipped. The fake control API answers code 404 to every request.
  const auto o = escort_test::InChild([&] {
    if (!escort_test::EnterPrivateNetwork()) std::_Exit(77);
    escort_test::FakeControl control([](const escort_test::ControlRequest&) {
      return escort_test::ControlAnswer{200, R"({"code":404})"};
    });
    const std::string id = zelno::newGuestId();
    // A value we did not issue renews nothing, whatever the jar holds for it.
    (void)Serve("POST", "/?dialog=abc", "zelno_guest_id=AAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ(Serve("POST", "/?dialog=abc", "zelno_guest_id=" + id).Body(), "OK\n")
        << "the control API's answer does not matter";
    const auto seen = control.Requests();
    // Only the issued id reaches the control API, so exactly one GET arrives, carrying both the
    // cookie and the dialog.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_NE(seen[0].target.find("cookie=" + id), std::string::npos) << seen[0].target;
    EXPECT_NE(seen[0].target.find("dialog=abc"), std::string::npos) << seen[0].target;
  });
  if (o.status == 77) GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(o.status, 0) << o.out << o.err;
}

TEST_F(Home, StaticFiles) {
  std::ofstream(root_ / "www/css/index.css") << "body{}";
  // An empty file on disk falls through to the built-in resource at the same path.
  std::ofstream(root_ / "www/css/common.css");  // empty: the built-in one is served
  fs::create_directories(root_ / "www/sub");
  std::ofstream(root_ / "outside.txt") << "secret";
  // link.txt points outside the web root; its case expects 500 and no "secret" in the body.
  fs::create_symlink(root_ / "outside.txt", root_ / "www/link.txt");

  // A directory, whether on disk (/sub) or built in (/css), answers 500 and a missing file answers
  // 404, both as plain text.
  struct {
    std::string method, path;
    int status;
    std::string type;
    std::function<bool(const std::string&)> body;
  } cases[] = {
      {"GET", "/css/index.css", 200, "text/css; charset=utf-8", [](auto& b) { return b == "body{}"; }},
      {"GET", "/css/common.css", 200, "text/css; charset=utf-8",
       [](auto& b) { return b == *resources::Read("resources/css/common.css"); }},
      {"PUT", "/js/index.js", 200, "application/javascript; charset=utf-8", [](auto& b) { return !b.empty(); }},
      {"GET", "/home.html", 200, "text/html; charset=utf-8",
       [](auto& b) { return b.find("SESSION_COOKIE") != std::string::npos; }},
      {"GET", "/img/icon_copy.png", 200, "image/png", [](auto& b) { return b.starts_with("\x89PNG"); }},
      {"GET", "/nothing.txt", 404, "text/plain; charset=utf-8", [](auto& b) { return b == "Not Found\n"; }},
      {"GET", "/css", 500, "text/plain; charset=utf-8", [](auto& b) { return b == "Internal Server Error\n"; }},
      {"GET", "/sub", 500, "text/plain; charset=utf-8", [](auto& b) { return b == "Internal Server Error\n"; }},
      {"GET", "/link.txt", 500, "text/plain; charset=utf-8", [](auto& b) { return b.find("secret") == std::string::npos; }},
  };
  for (const auto& c : cases) {
    const auto w = Serve(c.method, c.path);
    EXPECT_EQ(w.Status(), c.status) << c.path;
    EXPECT_EQ(w.Header().Get("Content-Type"), c.type) << c.path;
    EXPECT_TRUE(c.body(w.Body())) << c.path << ": " << w.Body().substr(0, 80);
  }
}

// Extensions compare without regard to case. A dot in a directory name, no extension, or an
// unlisted one such as .txt gives application/octet-stream, while a bare ".css" still maps to css.
TEST(GetContentType, ByExtension) {
  struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/a.HTML", "text/html; charset=utf-8"}, {"/x.y/z", "application/octet-stream"}, {"/a.jpeg", "image/jpeg"},
      {"/a.JPG", "image/jpeg"}, {"/a.gif", "image/gif"}, {"/a", "application/octet-stream"},
      {"/a.txt", "application/octet-stream"}, {"/.css", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(zelno::getContentType(c.path), c.type) << c.path;
}

}  // namespace
