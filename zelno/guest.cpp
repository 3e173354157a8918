#include "zelno/guest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "net/cookie.h"
#include "net/request.h"
#include "ozk/assert.h"
#include "zelno/utils.h"

namespace zelno {
namespace {

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kMacBytes = 4;
constexpr std::size_t kIdChars = 22;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Raw = std::array<unsigned char, kNonceBytes + kMacBytes>;
using Key = std::array<unsigned char, 32>;

void Random(std::span<unsigned char> out) {
  ozk::Assert(RAND_bytes(out.data(), int(out.size())) == 1, "crypto/rand: random source failed");
}

// Made at first use; after a restart no earlier id verifies, and as the
// cookie jar lives in memory too, those browsers simply get new ones.
const Key& ProcessKey() {
  static const Key key = [] {
    Key k{};
    Random(k);
    return k;
  }();
  return key;
}

std::array<unsigned char, kMacBytes> Mac(std::span<const unsigned char, kNonceBytes> nonce) {
  const Key& key = ProcessKey();
  std::array<unsigned char, EVP_MAX_MD_SIZE> full{};
  unsigned int len = 0;
  ozk::Assert(HMAC(EVP_sha256(), key.data(), int(key.size()), nonce.data(), nonce.size(), full.data(), &len) != nullptr,
              "hmac: SHA-256 failed");
  std::array<unsigned char, kMacBytes> mac{};
  std::copy_n(full.begin(), kMacBytes, mac.begin());
  return mac;
}

// The 16 bytes of a 22-character text; the 4 bits left over are ignored
// here and caught by re-encoding.
std::optional<Raw> Decode(std::string_view text) {
  if (text.size() != kIdChars) return std::nullopt;
  Raw raw{};
  std::size_t n = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char ch : text) {
    const std::size_t v = kAlphabet.find(ch);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      raw[n++] = static_cast<unsigned char>(acc >> bits);
    }
  }
  return raw;
}

}  // namespace

std::string newGuestId() {
  Raw raw{};
  const std::span nonce = std::span(raw).first<kNonceBytes>();
  Random(nonce);
  const auto mac = Mac(nonce);
  std::copy(mac.begin(), mac.end(), raw.begin() + kNonceBytes);
  return base64Url(raw);
}

bool isIssuedGuestId(std::string_view id) {
  const std::optional<Raw> raw = Decode(id);
  // One text per id: a variant spelling of an issued id is not that id.
  if (!raw || base64Url(*raw) != id) return false;
  const auto mac = Mac(std::span(*raw).first<kNonceBytes>());
  return CRYPTO_memcmp(mac.data(), raw->data() + kNonceBytes, kMacBytes) == 0;
}

std::optional<std::string> issuedGuestId(const net::Request& r) {
  for (net::Cookie& c : net::ReadCookies(r.Header(), kGuestCookie)) {
    if (isIssuedGuestId(c.value)) return std::move(c.value);
  }
  return std::nullopt;
}

}  // namespace zelno
