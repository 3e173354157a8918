/*
 * Tests the TLS context that MakeTlsContext builds over a shared Certificates store, and the
 * ChallengeListener that serves it. Handshakes run in memory against the context's native handle.
 * They check that ALPN is negotiated with the server's own preference, that the certificate is
 * chosen between the current one and the per-name challenge one by ALPN and SNI, that TLS 1.1 is
 * refused, that store changes reach later handshakes, and that the context keeps working after its
 * fixture is gone. The listener tests cover answering acme-tls/1 and then hanging up, and the text
 * of bind and address errors.
 */
#include "certmgr/tls.h"

#include <gtest/gtest.h>

#include "certmgr/listener.h"
#include "certmgr/test_util.h"
#include "net/asio.h"

namespace certmgr {
namespace {

using testing::ClientOptions;
using testing::HandshakeInMemory;

// Shared setup: one store holding a self-signed current certificate and a challenge certificate
// for zelno.test, and a context built over that store.
struct Fixture {
  Fixture() : certs(std::make_shared<Certificates>()), ctx(MakeTlsContext(certs)) {
    certs->SetCurrent(current);
    certs->AddChallenge("zelno.test", challenge);
  }
  // These are declared before certs and ctx, so they are built first and already exist when the
  // constructor body hands them to the store; declaration order, not the initializer list, decides
  // this.
  std::shared_ptr<const CertKey> current = std::make_shared<const CertKey>(testing::SelfSigned("zelno.test"));
  std::shared_ptr<const CertKey> challenge = std::make_shared<const CertKey>(ChallengeCert("zelno.test", "t.k"));
  std::shared_ptr<Certificates> certs;
  std::shared_ptr<net::asio::ssl::context> ctx;
};

TEST(TlsContext, NegotiatesProtocolsAndPicksTheCertificate) {
  const Fixture f;
  enum class Want { Current, Challenge, Refused };
  // The cases show that h2 wins over http/1.1 whichever the client lists first. An unknown
  // protocol still completes with no ALPN and the current certificate. acme-tls/1 gets the
  // challenge certificate only when offered alone with a matching SNI, in any case. Offered with
  // http/1.1 it loses to http/1.1, and with an unknown or empty SNI the handshake is refused.
  const struct {
    std::vector<std::string> offer;
    std::string sni, alpn;
    Want want;
  } cases[] = {
      {{"h2", "http/1.1"}, "zelno.test", "h2", Want::Current},
      {{"http/1.1", "h2"}, "zelno.test", "h2", Want::Current},
      {{"http/1.1"}, "zelno.test", "http/1.1", Want::Current},
      {{}, "", "", Want::Current},
      {{"spdy/3"}, "zelno.test", "", Want::Current},
      {{"acme-tls/1"}, "zelno.test", "acme-tls/1", Want::Challenge},
      {{"acme-tls/1"}, "ZELNO.test", "acme-tls/1", Want::Challenge},
      {{"acme-tls/1", "http/1.1"}, "zelno.test", "http/1.1", Want::Current},
      {{"acme-tls/1"}, "other.test", "", Want::Refused},
      {{"acme-tls/1"}, "", "", Want::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sni + " " + (c.offer.empty() ? "-" : c.offer.front()));
    const auto h = HandshakeInMemory(f.ctx->native_handle(), {.alpn = c.offer, .sni = c.sni});
    // ASSERT stops the whole loop at the first case whose success differs, since the later checks
    // need a completed handshake.
    ASSERT_EQ(h.ok, c.want != Want::Refused);
    if (!h.ok) continue;
    EXPECT_EQ(h.alpn, c.alpn);
    const auto& expected = c.want == Want::Challenge ? f.challenge : f.current;
    EXPECT_EQ(SerialHex(h.peer.get()), SerialHex(expected->leaf.get()));
    // Only the challenge certificate carries the ACME identifier extension, so its presence must
    // follow the expected choice.
    EXPECT_EQ(!testing::ExtensionValue(h.peer.get(), kAcmeIdentifierOid).empty(), c.want == Want::Challenge);
  }
}

// The context's floor is TLS 1.2; both the normal path and the challenge path still work at
// exactly that version.
TEST(TlsContext, RefusesTls11) {
  const Fixture f;
  EXPECT_EQ(SSL_CTX_get_min_proto_version(f.ctx->native_handle()), TLS1_2_VERSION);
  EXPECT_FALSE(HandshakeInMemory(f.ctx->native_handle(), {.alpn = {"http/1.1"}, .max_version = TLS1_1_VERSION}).ok);
  const auto tls12 = HandshakeInMemory(f.ctx->native_handle(), {.alpn = {"h2"}, .max_version = TLS1_2_VERSION});
  ASSERT_TRUE(tls12.ok);
  EXPECT_EQ(tls12.version, TLS1_2_VERSION);
  EXPECT_EQ(tls12.alpn, "h2");
  const auto tls12_challenge = HandshakeInMemory(
      f.ctx->native_handle(), {.alpn = {"acme-tls/1"}, .sni = "zelno.test", .max_version = TLS1_2_VERSION});
  ASSERT_TRUE(tls12_challenge.ok);
  EXPECT_EQ(SerialHex(tls12_challenge.peer.get()), SerialHex(f.challenge->leaf.get()));
}

// Store changes take effect on the next handshake without rebuilding the context. With the
// challenge removed, acme-tls/1 is refused, and with no current certificate a plain handshake
// fails.
TEST(TlsContext, SwapsTheCertificateForLaterHandshakes) {
  Fixture f;
  const auto next = std::make_shared<const CertKey>(testing::SelfSigned("zelno.test"));
  f.certs->SetCurrent(next);
  const auto h = HandshakeInMemory(f.ctx->native_handle(), {.alpn = {"http/1.1"}});
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(SerialHex(h.peer.get()), SerialHex(next->leaf.get()));

  f.certs->RemoveChallenge("zelno.test");
  EXPECT_FALSE(HandshakeInMemory(f.ctx->native_handle(), {.alpn = {"acme-tls/1"}, .sni = "zelno.test"}).ok);
  f.certs->SetCurrent(nullptr);
  EXPECT_FALSE(HandshakeInMemory(f.ctx->native_handle(), {.alpn = {"h2"}}).ok);
}

// The handshake after the fixture's scope ends still presents the fixture's current certificate,
// so the copied context keeps what it needs reachable.
TEST(TlsContext, OutlivesItsMaker) {
  std::shared_ptr<net::asio::ssl::context> ctx;
  std::string serial;
  {
    const Fixture f;
    ctx = f.ctx;
    serial = SerialHex(f.current->leaf.get());
  }
  const auto h = HandshakeInMemory(ctx->native_handle(), {.alpn = {"h2"}});
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(SerialHex(h.peer.get()), serial);
}

TEST(ChallengeListener, AnswersAcmeTlsAndHangsUp) {
  const Fixture f;
  // Port 0 lets the system pick; Addr reports the bound address, and the port is read after its
  // last colon.
  const ChallengeListener listener("127.0.0.1:0", f.ctx);
  const std::string addr = listener.Addr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  // Two rounds show the listener keeps accepting after it has closed a connection.
  for (int i = 0; i < 2; ++i) {
    testing::TlsClient c(port, {.alpn = {"acme-tls/1"}, .sni = "zelno.test"});
    ASSERT_TRUE(c.Connected());
    EXPECT_EQ(c.Alpn(), "acme-tls/1");
    EXPECT_EQ(SerialHex(c.Peer().get()), SerialHex(f.challenge->leaf.get()));
    EXPECT_EQ(c.Echo("hello"), "");  // closed after the handshake
  }
  testing::TlsClient other(port, {.alpn = {"acme-tls/1"}, .sni = "other.test"});
  EXPECT_FALSE(other.Connected());
}

TEST(ChallengeListener, ReportsABusyPort) {
  const Fixture f;
  const ChallengeListener first("127.0.0.1:0", f.ctx);
  try {
    const ChallengeListener second(first.Addr(), f.ctx);
    ADD_FAILURE() << "second listener on " << first.Addr();
  } catch (const std::exception& e) {
    // The error text has the form "listen tcp <addr>: bind: address already in use".
    EXPECT_EQ(std::string(e.what()), "listen tcp " + first.Addr() + ": bind: address already in use");
  }
  // An address with no port, or a host that cannot be resolved, throws as well.
  EXPECT_THROW(ChallengeListener("127.0.0.1", f.ctx), std::exception);
  EXPECT_THROW(ChallengeListener("nowhere:443", f.ctx), std::exception);
}

}  // namespace
}  // namespace certmgr
