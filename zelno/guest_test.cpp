/*
 * Tests for guest ids: that issued ids have the right shape, are distinct and verify, that
 * altered, variant or planted texts are refused, and that issuedGuestId picks the first verifying
 * value among several guest cookies.
 */
#include "zelno/guest.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "net/request.h"

namespace {

// Same alphabet as the encoder, so a character's index here is its 6-bit value and every character
// of a valid id comes from it.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(GuestId, IssuedIdsVerify) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string id = zelno::newGuestId();
    ASSERT_EQ(id.size(), 22u) << id;
    EXPECT_EQ(id.find_first_not_of(kAlphabet), std::string::npos) << id;
    EXPECT_TRUE(zelno::isIssuedGuestId(id)) << id;
    seen.insert(id);
  }
  // Random 12-byte nonces make a repeat among 500 ids practically impossible, so every id must be
  // distinct.
  EXPECT_EQ(seen.size(), 500u);
}

TEST(GuestId, EveryAlteredCharacterIsRefused) {
  const std::string id = zelno::newGuestId();
  // Each of the 22 positions is replaced by each of the 63 other characters, which makes 1386
  // texts; each changes either the decoded bytes, failing the MAC, or only spare bits, failing the
  // re-encoding check.
  for (std::size_t i = 0; i < id.size(); ++i) {
    for (const char other : kAlphabet) {
      if (other == id[i]) continue;
      std::string altered = id;
      altered[i] = other;
      EXPECT_FALSE(zelno::isIssuedGuestId(altered)) << altered << " from " << id;
    }
  }
}

TEST(GuestId, OtherSpellingsAndPlantedValuesAreRefused) {
  const std::string id = zelno::newGuestId();
  // The last character carries 2 bits; a variant with any of its 4 spare
  // bits set decodes to the same bytes.
  const std::size_t last = kAlphabet.find(id.back());
  std::string spare = id;
  // Sets the lowest spare bit: the decoded 16 bytes stay the same, so only the comparison with the
  // re-encoded text refuses this variant.
  spare.back() = kAlphabet[last | 1];

  const std::vector<std::string> refused = {
      "",
      id.substr(0, 21),
      id + "A",
      id + "==",
      spare,
      "AAAAAAAAAAAAAAAAAAAAAA",
      "</script><script>document.title='pwned'</script>",
      "\"><img src=x onerror=alert(1)>",
      id.substr(0, 21) + "+",
      id.substr(0, 21) + "/",
      id.substr(0, 21) + "=",
      id.substr(0, 21) + std::string(1, '\0'),
      " " + id.substr(1),
      id.substr(0, 20) + "\xc3\xa9",
  };
  for (const auto& value : refused) EXPECT_FALSE(zelno::isIssuedGuestId(value)) << value;
}

TEST(GuestId, TheFirstIssuedOfSeveralCookiesCounts) {
  const std::string a = zelno::newGuestId(), b = zelno::newGuestId();
  std::string forged = a;
  // Changing the first character changes the first nonce byte, so the MAC no longer matches.
  forged[0] = forged[0] == 'A' ? 'B' : 'A';
  struct {
    std::vector<std::string> fields;  // Cookie header fields, in order
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"other=" + a}, std::nullopt},
      {{"zelno_guest_id=" + forged}, std::nullopt},
      {{"zelno_guest_id=" + a}, a},
      {{"zelno_guest_id=" + forged + "; zelno_guest_id=" + b + "; zelno_guest_id=" + a}, b},
      {{"zelno_guest_id=AAAAAAAAAAAAAAAAAAAAAA; other=1", "zelno_guest_id=" + a}, a},
      {{"zelno_guest_id=" + a + "; zelno_guest_id=" + b}, a},
  };
  // Fields are added in order, and the expected value is the first one that verifies, both across
  // header fields and within one field; for example forged, b, a yields b.
  for (const auto& c : cases) {
    net::Request r("GET", "/");
    for (const auto& f : c.fields) r.Header().Add("Cookie", f);
    EXPECT_EQ(zelno::issuedGuestId(r), c.want) << ::testing::PrintToString(c.fields);
  }
}

}  // namespace
