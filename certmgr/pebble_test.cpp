// The certificate manager against a real ACME CA (pebble) on loopback.
#include "certmgr/pebble.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "certmgr/acme.h"
#include "certmgr/certmgr.h"
#include "certmgr/store.h"
#include "certmgr/test_util.h"
#include "net/asio.h"
#include "net/server.h"
#include "tests/support/process.h"

namespace certmgr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Any name works, since the DNS server answers it with 127.0.0.1.
constexpr const char* kDomain = "zelno.test";

// net::Do, counting the exchanges and the badNonce answers.
struct Counting {
  // The counters sit behind shared_ptr, so every copy of the transport, including those held by a
  // CertManager, updates the same atomics that the test reads.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> bad_nonces = std::make_shared<std::atomic<int>>(0);
  std::function<net::ClientResponse(const net::ClientRequest&)> Transport() const {
    return [calls = calls, bad = bad_nonces](const net::ClientRequest& req) {
      ++*calls;
      net::ClientResponse r = net::Do(req);
      // Only a 400 whose body names the badNonce type is counted; other errors count only as
      // calls.
      if (r.status == 400 && r.body.find("urn:ietf:params:acme:error:badNonce") != std::string::npos) ++*bad;
      return r;
    };
  }
};

// The challenge address uses the same port that pebble validates on, so tls-alpn-01 reaches the
// manager's own listener.
Options PebbleOptions(const testing::Pebble& pebble, int port, const Counting& counting) {
  return {.directory_url = pebble.DirectoryUrl(),
          .challenge_addr = "127.0.0.1:" + std::to_string(port),
          .retry_min = 1s,
          .transport = counting.Transport()};
}

// lstat reports a link's own mode rather than its target's. The mask keeps the permission, setuid,
// setgid and sticky bits, and a failed call yields 0 from the zeroed stat.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string StoredSerial(const std::string& store) {
  const FileStore s(store);
  return SerialHex(
      LoadCertKey(*s.Read(std::string(kDomain) + ".crt"), *s.Read(std::string(kDomain) + ".key")).leaf.get());
}

// Handshakes with the manager's context as a browser would (h2 or http/1.1, SNI set). A failed
// handshake gives an empty string, which never matches a stored serial.
std::string ServedSerial(const CertManager& m) {
  const auto h =
      testing::HandshakeInMemory(m.TLSConfig()->native_handle(), {.alpn = {"h2", "http/1.1"}, .sni = kDomain});
  return h.ok ? SerialHex(h.peer.get()) : std::string();
}

// The second manager runs with the CA stopped and must load everything from the store, making no
// exchange at all.
TEST(CertManagerPebble, IssuesStoresAndRestartsWithoutTheCA) {
  const testing::TempDir tmp;
  const std::string store = tmp / "var/certs";
  const int port = testing::FreePort();
  testing::Pebble pebble({.tls_port = port});
  std::string serial;
  {
    const Counting counting;
    CertManager m(kDomain, store, PebbleOptions(pebble, port, counting));
    // Init and EnsureCert return an ozk::Err that is false on success.
    ASSERT_FALSE(m.Init());
    const ozk::Err err = m.EnsureCert();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_GT(*counting.calls, 0);

    EXPECT_EQ(Mode(store), 0700u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(store)) {
      names.push_back(e.path().filename());
      EXPECT_EQ(Mode(e.path()), 0600u) << e.path();
    }
    std::sort(names.begin(), names.end());
    // Exactly three files: an account file whose name begins with the CA's host, then the domain's
    // certificate and key.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_TRUE(names[0].starts_with("account-127.0.0.1_")) << names[0];
    EXPECT_EQ(names[1], "zelno.test.crt");
    EXPECT_EQ(names[2], "zelno.test.key");

    const FileStore files(store);
    const CertKey ck = LoadCertKey(*files.Read("zelno.test.crt"), *files.Read("zelno.test.key"));
    EXPECT_EQ(DnsNames(ck.leaf.get()), std::vector<std::string>{kDomain});
    // The chain is separate from the leaf, so at least one certificate there means the
    // intermediate was stored.
    EXPECT_GE(sk_X509_num(ck.chain.get()), 1);  // the CA's intermediate
    char issuer[256];
    X509_NAME_oneline(X509_get_issuer_name(ck.leaf.get()), issuer, sizeof issuer);
    EXPECT_NE(std::string(issuer).find("Pebble"), std::string::npos) << issuer;

    serial = SerialHex(ck.leaf.get());
    EXPECT_EQ(ServedSerial(m), serial);
    // The challenge listener has given the port back for the web server.
    EXPECT_NO_THROW(testing::TlsEchoServer(port, m.TLSConfig()->native_handle()));
  }

  // Any request to the CA would now fail, so zero calls below proves that no request was
  // attempted.
  pebble.Stop();
  const Counting counting;
  CertManager again(kDomain, store, PebbleOptions(pebble, port, counting));
  ASSERT_FALSE(again.Init());
  const ozk::Err err = again.EnsureCert();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(*counting.calls, 0);
  EXPECT_EQ(ServedSerial(again), serial);
}

TEST(CertManagerPebble, RenewsInTheBackgroundWhileConnectionsStayOpen) {
  const testing::TempDir tmp;
  const int port = testing::FreePort();
  // Renewal falls due two thirds into this lifetime.
  testing::Pebble pebble({.tls_port = port, .validity_seconds = 18});
  const Counting counting;
  CertManager m(kDomain, tmp / "certs", PebbleOptions(pebble, port, counting));
  ASSERT_FALSE(m.Init());
  const ozk::Err err = m.EnsureCert();
  ASSERT_FALSE(err) << err.Text();
  const std::string first = StoredSerial(tmp / "certs");

  // From here on the "web server" answers the renewal's challenges.
  const testing::TlsEchoServer server(port, m.TLSConfig()->native_handle());
  testing::TlsClient open(port, {.alpn = {"http/1.1"}, .sni = kDomain});
  ASSERT_TRUE(open.Connected());
  EXPECT_EQ(SerialHex(open.Peer().get()), first);
  EXPECT_EQ(open.Echo("before"), "before");

  std::string renewed;
  // The sleep sits in the increment, so each 250 ms brings a fresh connection that sees whatever
  // certificate is current.
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       renewed.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(250ms)) {
    const testing::TlsClient probe(port, {.alpn = {"h2"}, .sni = kDomain});
    if (probe.Connected() && SerialHex(probe.Peer().get()) != first) renewed = SerialHex(probe.Peer().get());
  }
  ASSERT_FALSE(renewed.empty()) << "no renewal within 60 s";
  EXPECT_GT(server.AcmeHandshakes(), 0);
  EXPECT_EQ(StoredSerial(tmp / "certs"), renewed);
  // The connection made before the swap goes on with its certificate.
  EXPECT_EQ(open.Echo("after"), "after");
  EXPECT_EQ(SerialHex(open.Peer().get()), first);
}

TEST(CertManagerPebble, ReportsAFailedValidation) {
  const testing::TempDir tmp;
  const int port = testing::FreePort();
  testing::Pebble pebble({.tls_port = port});
  const Counting counting;
  // No listener of its own and no web server: the CA finds nobody on the port.
  Options opts = PebbleOptions(pebble, port, counting);
  // An empty address starts no listener, and nothing else binds the port chosen by FreePort.
  opts.challenge_addr.clear();
  CertManager m(kDomain, tmp / "certs", opts);
  ASSERT_FALSE(m.Init());
  const ozk::Err err = m.EnsureCert();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("acme: authorization for zelno.test is invalid: ")) << err.Text();
  EXPECT_NE(err.Text().find("urn:ietf:params:acme:error:"), std::string::npos) << err.Text();
  // A failed order leaves no certificate in the store.
  EXPECT_EQ(FileStore(tmp / "certs").Read("zelno.test.crt"), std::nullopt);
  // The challenge answer was withdrawn and there is nothing else to serve.
  const auto ctx = m.TLSConfig()->native_handle();
  EXPECT_FALSE(testing::HandshakeInMemory(ctx, {.alpn = {"acme-tls/1"}, .sni = kDomain}).ok);
  EXPECT_FALSE(testing::HandshakeInMemory(ctx, {.alpn = {"h2"}, .sni = kDomain}).ok);
}

// The greeter's way: the manager obtains the certificate, answering the
// validation on the web port, and the web server then serves its context
// there: HTTPS with HTTP/2 by ALPN, and no TLS 1.1.
TEST(CertManagerPebble, WebServerServesTheObtainedCertificateWithH2) {
  // Which gives an empty string for a program not on PATH, which skips the test instead of failing
  // it.
  const std::string curl = ::testutil::Which("curl"), nghttp = ::testutil::Which("nghttp");
  if (curl.empty() || nghttp.empty()) GTEST_SKIP() << "curl or nghttp is not installed";
  const testing::TempDir tmp;
  const int port = testing::FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  testing::Pebble pebble({.tls_port = port});
  const Counting counting;
  CertManager m(kDomain, tmp / "certs", PebbleOptions(pebble, port, counting));
  ASSERT_FALSE(m.Init());
  const ozk::Err err = m.EnsureCert();
  ASSERT_FALSE(err) << err.Text();

  net::Router router;
  // The body is the protocol and Host, which lets the curl and nghttp checks confirm HTTP/2 and
  // the name used.
  router.Handle("/", [](net::ResponseWriter& w, net::Request& r) { w.Write(r.Proto() + " " + std::string(r.Host())); });
  net::ServerOptions so;
  so.addr = addr;
  so.handler = std::ref(router);
  so.tls = m.TLSConfig();
  net::Server server(std::move(so));
  ASSERT_FALSE(server.Listen());
  // Serve blocks, so it runs on its own thread until server.Close, and the thread is joined at the
  // end.
  std::thread serving([&] { (void)server.Serve(); });

  const testing::TlsClient h2(port, {.alpn = {"h2", "http/1.1"}, .sni = kDomain});
  ASSERT_TRUE(h2.Connected());
  EXPECT_EQ(h2.Alpn(), "h2");
  EXPECT_EQ(SerialHex(h2.Peer().get()), StoredSerial(tmp / "certs"));
  // A client capped at TLS 1.1 must fail to connect.
  EXPECT_FALSE(testing::TlsClient(port, {.alpn = {"http/1.1"}, .sni = kDomain, .max_version = TLS1_1_VERSION}).Connected());

  const std::string url = ozk::Sprintf("https://%s:%d/", kDomain, port);
  // -k skips certificate checks, --resolve points the domain at loopback, and -w adds the HTTP
  // version, giving for example "HTTP/2.0 zelno.test:8443 2".
  const auto c = ::testutil::Run({curl, "-sS", "-k", "--http2", "--resolve", ozk::Sprintf("%s:%d:127.0.0.1", kDomain, port),
                                  "-w", " %{http_version}", url});
  EXPECT_EQ(c.out, ozk::Sprintf("HTTP/2.0 %s:%d 2", kDomain, port)) << c.err;
  // nghttp connects by IP address, so the Host it sends is the address and port.
  const auto n = ::testutil::Run({nghttp, "-v", "https://" + addr + "/"});
  EXPECT_EQ(n.status, 0) << n.err;
  EXPECT_NE(n.out.find("HTTP/2.0 " + addr), std::string::npos) << n.out;
  EXPECT_NE(n.out.find("The negotiated protocol: h2"), std::string::npos) << n.out;

  server.Close();
  serving.join();
}

// Issues with pebble rejecting `percent` of good nonces.
ozk::Err IssueWithNonceRejects(int percent, const Counting& counting) {
  // Each call gets its own directory, port and CA, but counting is shared so totals add up across
  // calls.
  const testing::TempDir tmp;
  const int port = testing::FreePort();
  testing::Pebble pebble({.tls_port = port, .nonce_reject = percent});
  CertManager m(kDomain, tmp / "certs", PebbleOptions(pebble, port, counting));
  if (ozk::Err err = m.Init()) return err;
  return m.EnsureCert();
}

TEST(CertManagerPebble, RetriesBadNonces) {
  const Counting counting;
  // Often enough that issuances meet some, rarely enough that eight in a
  // row (the client's limit) practically never happen. One issuance signs
  // about nine requests, so it meets none in about one run of twenty: a few
  // issuances make sure one is met.
  for (int i = 0; i < 5 && *counting.bad_nonces == 0; ++i) {
    // The loop ends as soon as one badNonce has been seen, or after five issuances.
    const ozk::Err err = IssueWithNonceRejects(30, counting);
    ASSERT_FALSE(err) << err.Text();
  }
  EXPECT_GT(*counting.bad_nonces, 0);
}

TEST(CertManagerPebble, GivesUpOnEndlessBadNonces) {
  const Counting counting;
  // With every nonce rejected, the very first signed request, the new account, exhausts its
  // retries.
  const ozk::Err err = IssueWithNonceRejects(100, counting);
  ASSERT_TRUE(err);
  const auto* acme = err.As<AcmeError>();
  ASSERT_NE(acme, nullptr) << err.Text();
  EXPECT_EQ(acme->Type(), "urn:ietf:params:acme:error:badNonce");
  EXPECT_TRUE(err.Text().starts_with("acme: new account: ")) << err.Text();
  // More than one badNonce shows that the client retried before giving up.
  EXPECT_GT(*counting.bad_nonces, 1);
}

}  // namespace
}  // namespace certmgr
