/*
 * Implements the pieces of ACME request signing: unpadded base64url in both directions, a JWK
 * built from the public X and Y coordinates of an EC key, the SHA-256 thumbprint of that JWK, and
 * ES256 signing into a flattened JWS. SignJws puts the JWK into the protected header when no kid
 * is given and passes every part through Base64Url. Thumbprint hashes the output of Jwk and so
 * depends on the member names and values Jwk emits. Failures in OpenSSL or in decoding raise
 * through ozk::Assert with the OpenSSL error text.
 */
#include "certmgr/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/sha.h>

#include <array>
#include <memory>

#include "certmgr/crypto.h"
#include "ozk/ozk.h"

namespace certmgr {
namespace {

// The position of each character is its 6-bit value; FromBase64Url turns a character back into
// bits with find, so the order here is the encoding.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// P-256 coordinates and signature halves are 32 bytes each.
constexpr int kCoordBytes = 32;

// Deleters that let std::unique_ptr own OpenSSL objects, so early raises from ozk::Assert still
// free them.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// Reads one public coordinate as a BIGNUM and left-pads it to 32 big-endian bytes, so a coordinate
// with leading zero bytes still gives 43 characters. Raises when the parameter is absent (a key
// that is not EC) or when the value needs more than 32 bytes.
std::string Coordinate(const EVP_PKEY* key, const char* param) {
  BIGNUM* raw = nullptr;
  ozk::Assert(EVP_PKEY_get_bn_param(key, param, &raw) == 1, "jwk: %s", SslErrors("not an EC key"));
  const std::unique_ptr<BIGNUM, BnFree> bn(raw);
  std::array<unsigned char, kCoordBytes> out{};
  ozk::Assert(BN_bn2binpad(bn.get(), out.data(), kCoordBytes) == kCoordBytes, "jwk: coordinate too large");
  return Base64Url(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

}  // namespace

// Every 3 input bytes become 4 characters. A tail of 1 byte gives 2 characters and a tail of 2
// bytes gives 3, with no '=' padding. For example, "ab" (0x61 0x62) gives v = 0x616200, whose
// 6-bit groups 24, 22 and 8 give "YWI".
std::string Base64Url(std::string_view bytes) {
  std::string out;
  // An upper bound on the output: it is exact for padded base64 and at most 2 characters too large
  // here.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Adds 6 bits per character and emits a byte whenever 8 or more are pending. The 2 or 4 bits left
// over after a short tail are dropped, so "YWI" (18 bits) gives back the 2 bytes "ab". An empty
// text gives an empty string, and '=' raises because it is not in the alphabet.
std::string FromBase64Url(std::string_view text) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (const char c : text) {
    const auto pos = kAlphabet.find(c);
    ozk::Assert(pos != std::string_view::npos, "invalid base64url character %q", std::string(1, c));
    // Old high bits fall off as v wraps, which loses nothing: only the lowest bits + 8 bits are
    // ever read, and the mask keeps a single byte.
    v = v << 6 | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return out;
}

nlohmann::json Jwk(const EVP_PKEY* key) {
  // The members in lexical order, as the thumbprint needs them.
  return nlohmann::json{{"crv", "P-256"},
                        {"kty", "EC"},
                        {"x", Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X)},
                        {"y", Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y)}};
}

// RFC 7638 thumbprint: SHA-256 over the compact JSON of the JWK, encoded as 43 base64url
// characters.
std::string Thumbprint(const EVP_PKEY* key) {
  // nlohmann::json keeps object members sorted and dumps without spaces:
  // the canonical form of RFC 7638.
  const std::string canonical = Jwk(key).dump();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest);
  return Base64Url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string SignJws(EVP_PKEY* key, const std::string& kid, const std::string& nonce, const std::string& url,
                    std::string_view payload) {
  nlohmann::json header{{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
  // With an empty kid the header carries the full public key (the form used before an account URL
  // exists); otherwise the header names the key by kid alone.
  if (kid.empty())
    header["jwk"] = Jwk(key);
  else
    header["kid"] = kid;
  const std::string protected64 = Base64Url(header.dump());
  const std::string payload64 = Base64Url(payload);
  // The JWS signing input is the two encoded parts joined by a dot, not the raw header and
  // payload.
  const std::string input = protected64 + "." + payload64;

  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  std::size_t der_len = 0;
  // First EVP_DigestSign pass: a null output buffer only reports the largest possible DER length
  // in der_len.
  const bool ok = md != nullptr && EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestSign(md.get(), nullptr, &der_len, reinterpret_cast<const unsigned char*>(input.data()),
                                 input.size()) == 1;
  ozk::Assert(ok, "jws: %s", SslErrors("cannot sign"));
  // Second pass: it fills the buffer and sets der_len to the actual length, which can be shorter
  // because DER integers vary in size.
  std::string der(der_len, '\0');
  ozk::Assert(EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &der_len,
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1,
              "jws: %s", SslErrors("cannot sign"));

  // JWS wants the raw r||s pair, not OpenSSL's DER sequence.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // Decoding uses the updated der_len, so any unused tail of the buffer is ignored.
  const std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  ozk::Assert(sig != nullptr, "jws: %s", SslErrors("bad signature"));
  // r and s are each left-padded to 32 bytes, giving the fixed 64-byte ES256 signature (86
  // base64url characters).
  std::array<unsigned char, 2 * kCoordBytes> raw{};
  ozk::Assert(BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), kCoordBytes) == kCoordBytes &&
                  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + kCoordBytes, kCoordBytes) == kCoordBytes,
              "jws: signature too large");

  // The flattened JSON serialisation: no "header" member, and all three values are already
  // base64url text.
  const nlohmann::json jws{
      {"protected", protected64},
      {"payload", payload64},
      {"signature", Base64Url(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()))}};
  return jws.dump();
}

}  // namespace certmgr
