/*
 * Tests the crypto helpers together with the base64url, JWS and JWK functions from jws.h. Where
 * possible the results are checked with OpenSSL calls made directly here, not with the code under
 * test. The JWS test re-verifies each signature independently and checks the protected header's
 * jwk or kid choice. The JWK test rebuilds the coordinates from the raw public point and the
 * thumbprint from the canonical JSON. The remaining tests check the exact bytes of the challenge
 * extension, the CSR's signature and name, and LoadCertKey's chain order and error messages.
 */
#include "certmgr/crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include "certmgr/jws.h"
#include "certmgr/test_util.h"

namespace certmgr {
namespace {

using nlohmann::json;

std::string Sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  // The raw 32 digest bytes, not hex, as the extension and thumbprint comparisons need.
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// Verifies a JWS signature (raw r||s) over "protected.payload" with the key.
bool Verifies(EVP_PKEY* key, const std::string& input, const std::string& raw_sig) {
  // An ES256 signature is r then s, 32 big-endian bytes each, 64 in total. OpenSSL verifies the
  // DER ECDSA-Sig-Value form, so the pair is re-encoded; any other length fails.
  if (raw_sig.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // set0 hands both BIGNUMs to `sig`, so ECDSA_SIG_free releases them.
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw_sig.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw_sig.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // One-shot verify: hashes `input` with SHA-256 and checks the DER signature against it.
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, der, static_cast<std::size_t>(der_len),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

TEST(Base64Url, EncodesWithoutPaddingAndDecodes) {
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Url(c.bytes), c.text);
    EXPECT_EQ(FromBase64Url(c.text), c.bytes);
  }
  // Characters of the standard alphabet are rejected on decode.
  EXPECT_THROW(FromBase64Url("ab+/"), std::exception);
}

TEST(Jws, SignsWithJwkOrKidAndVerifies) {
  const Pkey key = NewKey();
  // An empty kid must put the full jwk in the header; a non-empty kid replaces it.
  for (const std::string kid : {"", "https://ca.test/acct/7"}) {
    for (const std::string payload : {"", R"({"a":1})"}) {
      const json jws = json::parse(SignJws(key.get(), kid, "nonce-1", "https://ca.test/order", payload));
      const json header = json::parse(FromBase64Url(jws["protected"].get<std::string>()));
      EXPECT_EQ(header["alg"], "ES256");
      EXPECT_EQ(header["nonce"], "nonce-1");
      EXPECT_EQ(header["url"], "https://ca.test/order");
      if (kid.empty()) {
        EXPECT_EQ(header["jwk"], Jwk(key.get()));
        EXPECT_FALSE(header.contains("kid"));
      } else {
        EXPECT_EQ(header["kid"], kid);
        EXPECT_FALSE(header.contains("jwk"));
      }
      EXPECT_EQ(FromBase64Url(jws["payload"].get<std::string>()), payload);
      const std::string input = jws["protected"].get<std::string>() + "." + jws["payload"].get<std::string>();
      EXPECT_TRUE(Verifies(key.get(), input, FromBase64Url(jws["signature"].get<std::string>())));
      // A changed input must fail, which shows that Verifies does not pass everything.
      EXPECT_FALSE(Verifies(key.get(), input + "x", FromBase64Url(jws["signature"].get<std::string>())));
    }
  }
}

TEST(Jws, JwkIsThePublicPointAndThumbprintItsCanonicalDigest) {
  const Pkey key = NewKey();
  unsigned char point[65];
  std::size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len), 1);
  // Uncompressed point: the 0x04 prefix, then X and Y at 32 bytes each.
  ASSERT_EQ(len, 65u);  // 0x04 || X || Y
  const json jwk = Jwk(key.get());
  EXPECT_EQ(jwk["kty"], "EC");
  EXPECT_EQ(jwk["crv"], "P-256");
  EXPECT_EQ(FromBase64Url(jwk["x"].get<std::string>()), std::string(reinterpret_cast<char*>(point + 1), 32));
  EXPECT_EQ(FromBase64Url(jwk["y"].get<std::string>()), std::string(reinterpret_cast<char*>(point + 33), 32));
  // RFC 7638: members in lexical order, no white space.
  const std::string canonical = R"({"crv":"P-256","kty":"EC","x":")" + jwk["x"].get<std::string>() + R"(","y":")" +
                                jwk["y"].get<std::string>() + R"("})";
  // The thumbprint is the base64url of the SHA-256 of that canonical JSON.
  EXPECT_EQ(Thumbprint(key.get()), Base64Url(Sha256(canonical)));
}

TEST(ChallengeCert, CarriesTheKeyAuthorizationDigestInACriticalExtension) {
  const CertKey ck = ChallengeCert("zelno.test", "token.thumb");
  bool critical = false;
  const std::string value = testing::ExtensionValue(ck.leaf.get(), kAcmeIdentifierOid, &critical);
  EXPECT_TRUE(critical);
  // DER OCTET STRING of 32 bytes: tag 0x04, length 0x20, the digest.
  EXPECT_EQ(value, std::string("\x04\x20", 2) + Sha256("token.thumb"));
  EXPECT_EQ(DnsNames(ck.leaf.get()), std::vector<std::string>{"zelno.test"});
  EXPECT_EQ(X509_check_private_key(ck.leaf.get(), ck.key.get()), 1);
  // Two certificates from equal inputs must still differ in serial, which shows the serial is
  // drawn at random.
  EXPECT_NE(SerialHex(ck.leaf.get()), SerialHex(ChallengeCert("zelno.test", "token.thumb").leaf.get()));
}

TEST(Csr, IsSignedAndNamesTheDomain) {
  const Pkey key = NewKey();
  const std::string der = CsrDer(key.get(), "zelno.test");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i advances `p` past the bytes it parsed.
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(req, nullptr);
  // Checks the self-signature with the key the CSR was built from.
  EXPECT_EQ(X509_REQ_verify(req, key.get()), 1);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  ASSERT_NE(exts, nullptr);
  const int idx = X509v3_get_ext_by_NID(exts, NID_subject_alt_name, -1);
  ASSERT_GE(idx, 0);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(exts, idx)));
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(n->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))), "zelno.test");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
}

TEST(LoadCertKey, KeepsTheChainAndRejectsWhatDoesNotFit) {
  const CertKey a = testing::SelfSigned("a.zelno.test");
  const CertKey b = testing::SelfSigned("b.zelno.test");
  // Leaf and one intermediate (b stands in for it).
  const std::string chain = ChainPem(a) + ChainPem(b);
  // Loaded with a's key, so the first certificate, a, must become the leaf and b the single
  // intermediate.
  const CertKey loaded = LoadCertKey(chain, KeyPem(a.key.get()));
  EXPECT_EQ(SerialHex(loaded.leaf.get()), SerialHex(a.leaf.get()));
  ASSERT_EQ(sk_X509_num(loaded.chain.get()), 1);
  EXPECT_EQ(SerialHex(sk_X509_value(loaded.chain.get(), 0)), SerialHex(b.leaf.get()));
  // The chain written back must equal the input text exactly, in the same order.
  EXPECT_EQ(ChainPem(loaded), chain);
  EXPECT_TRUE(Covers(loaded.leaf.get(), "a.zelno.test"));
  EXPECT_FALSE(Covers(loaded.leaf.get(), "b.zelno.test"));

  const struct {
    std::string chain, key, error;
  } bad[] = {
      {ChainPem(a), KeyPem(b.key.get()), "certificate and key do not match"},
      {"", KeyPem(a.key.get()), "no certificate in PEM data"},
      {ChainPem(a), "garbage", "read private key"},
  };
  for (const auto& c : bad) {
    try {
      LoadCertKey(c.chain, c.key);
      ADD_FAILURE() << "no error for " << c.error;
    } catch (const std::exception& e) {
      // Matched as a substring, because Check appends the OpenSSL queue text after its own prefix.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace certmgr
