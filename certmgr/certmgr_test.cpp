/*
 * Tests CertManager against a CA that is down, so any certificate it serves must come from the
 * store. The first test puts various certificate and key pairs in the store after Init and checks
 * what EnsureCert does with each. A usable pair is served with no CA exchange, or, when it is due,
 * with a background renewal that reaches the CA. Any other pair makes EnsureCert ask the CA and
 * return its 503 error unchanged after exactly one exchange. The second test covers calling
 * EnsureCert before Init and a challenge address that is already bound.
 */
#include "certmgr/certmgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "certmgr/listener.h"
#include "certmgr/store.h"
#include "certmgr/test_util.h"
#include "certmgr/tls.h"
#include "net/asio.h"

namespace certmgr {
namespace {

using namespace std::chrono_literals;

// A CA that is down: every exchange answers 503, and is counted.
struct DownCA {
  // Held by shared_ptr so each copy of the transport lambda counts into one counter, and atomic
  // because the renewal thread increments it while the test thread reads it.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::function<net::ClientResponse(const net::ClientRequest&)> Transport() const {
    return [calls = calls](const net::ClientRequest&) {
      ++*calls;
      net::ClientResponse r;
      r.status = 503;
      r.status_line = "503 Service Unavailable";
      return r;
    };
  }
};

TEST(CertManager, UsesAValidStoredCertificateWithoutTheCA) {
  const auto now = std::chrono::seconds(0);
  const auto day = std::chrono::hours(24);
  const struct {
    std::string name;
    std::function<void(const FileStore&)> stock;
    bool served_from_store;
    bool renewal_due = false;
  } cases[] = {
      {"valid",
       [&](const FileStore& s) {
         const CertKey ck = testing::SelfSigned("zelno.test", -day, 30 * day);
         s.Write("zelno.test.crt", ChainPem(ck));
         s.Write("zelno.test.key", KeyPem(ck.key.get()));
       },
       true},
      {"due for renewal but not expired",
       [&](const FileStore& s) {
         // Validity from 29 days ago to one day ahead: two thirds of the 30-day lifetime falls 9
         // days ago, so the renewal loop starts at once, while the certificate is still valid.
         const CertKey ck = testing::SelfSigned("zelno.test", -29 * day, day);
         s.Write("zelno.test.crt", ChainPem(ck));
         s.Write("zelno.test.key", KeyPem(ck.key.get()));
       },
       true, true},
      {"expired",
       [&](const FileStore& s) {
         // Ends one second before now, so the stored-certificate check that not_after is later
         // than now rejects it.
         const CertKey ck = testing::SelfSigned("zelno.test", -30 * day, now - std::chrono::seconds(1));
         s.Write("zelno.test.crt", ChainPem(ck));
         s.Write("zelno.test.key", KeyPem(ck.key.get()));
       },
       false},
      {"other domain",
       [&](const FileStore& s) {
         const CertKey ck = testing::SelfSigned("other.test");
         s.Write("zelno.test.crt", ChainPem(ck));
         s.Write("zelno.test.key", KeyPem(ck.key.get()));
       },
       false},
      {"key of another certificate",
       [&](const FileStore& s) {
         // Two separate SelfSigned calls, so the key written belongs to a different certificate
         // than the one written beside it, and the key match fails.
         s.Write("zelno.test.crt", ChainPem(testing::SelfSigned("zelno.test")));
         s.Write("zelno.test.key", KeyPem(testing::SelfSigned("zelno.test").key.get()));
       },
       false},
      {"no key", [&](const FileStore& s) { s.Write("zelno.test.crt", ChainPem(testing::SelfSigned("zelno.test"))); },
       false},
      {"empty store", [](const FileStore&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory and counter per case, so neither stored files nor counted calls carry over
    // between cases.
    const testing::TempDir tmp;
    const DownCA ca;
    CertManager m("zelno.test", tmp / "certs", {.directory_url = "https://ca.test/dir", .transport = ca.Transport()});
    // Init first: it creates the store directory, which the case then stocks before EnsureCert
    // reads it.
    ASSERT_FALSE(m.Init());
    c.stock(FileStore(tmp / "certs"));
    // Read before EnsureCert, so the serial compared at the end is the one the case stocked.
    const auto stored = FileStore(tmp / "certs").Read("zelno.test.crt");

    const ozk::Err err = m.EnsureCert();
    if (c.served_from_store) {
      ASSERT_FALSE(err) << err.Text();
      if (c.renewal_due) {
        // Served at once, renewed in the background (here failing).
        for (int i = 0; i < 200 && *ca.calls == 0; ++i) std::this_thread::sleep_for(50ms);
        EXPECT_GT(*ca.calls, 0);
      } else {
        EXPECT_EQ(*ca.calls, 0);
      }
      const auto h = testing::HandshakeInMemory(m.TLSConfig()->native_handle(), {.alpn = {"h2", "http/1.1"}});
      ASSERT_TRUE(h.ok);
      EXPECT_EQ(h.alpn, "h2");
      const std::string key = *FileStore(tmp / "certs").Read("zelno.test.key");
      EXPECT_EQ(SerialHex(h.peer.get()), SerialHex(LoadCertKey(*stored, key).leaf.get()));
    } else {
      ASSERT_TRUE(err);
      // The first exchange, the directory fetch, fails, and the CA error comes back with no prefix
      // added, which is also why exactly one call is counted.
      EXPECT_EQ(err.Text(), "acme: directory https://ca.test/dir: 503 Service Unavailable");
      EXPECT_EQ(*ca.calls, 1);
      // No certificate was ever set, so the context has nothing to present and the handshake
      // fails.
      EXPECT_FALSE(testing::HandshakeInMemory(m.TLSConfig()->native_handle(), {.alpn = {"h2"}}).ok);
    }
  }
}

TEST(CertManager, EnsureCertNeedsInitAndAFreeChallengePort) {
  const testing::TempDir tmp;
  const DownCA ca;
  {
    CertManager m("zelno.test", tmp / "certs", {.transport = ca.Transport()});
    const ozk::Err err = m.EnsureCert();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "certmgr: EnsureCert before Init");
  }
  auto certs = std::make_shared<Certificates>();
  // Port 0 binds an ephemeral port; Addr() reports the real one, which the manager's listener then
  // cannot bind.
  const ChallengeListener busy("127.0.0.1:0", MakeTlsContext(certs));
  CertManager m("zelno.test", tmp / "certs",
                {.directory_url = "https://ca.test/dir", .challenge_addr = busy.Addr(), .transport = ca.Transport()});
  ASSERT_FALSE(m.Init());
  const ozk::Err err = m.EnsureCert();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "listen tcp " + busy.Addr() + ": bind: address already in use");
  // The listener is opened before Issue runs, so the bind error ends EnsureCert before any
  // exchange with the CA.
  EXPECT_EQ(*ca.calls, 0);
}

}  // namespace
}  // namespace certmgr
