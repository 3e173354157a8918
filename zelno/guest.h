// Guest ids: the browser identities the home page hands out in the cookie
// "zelno_guest_id". Each id carries a short MAC under a key of this process,
// so that a value we never issued (made up, or planted by another page) is
// told apart and treated as if there were no cookie at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace net {
class Request;
}

namespace zelno {

inline constexpr char kGuestCookie[] = "zelno_guest_id";

// 22 characters of URL-safe Base64 without padding, encoding 12 random bytes
// and the first 4 bytes of their HMAC-SHA256. A failure of the random source
// raises.
std::string newGuestId();

// Whether `id` is the exact text newGuestId gave in this process.
bool isIssuedGuestId(std::string_view id);

// The first issued value among the request's guest cookies: a browser may
// send several (other paths, other domains), and a planted one must not hide
// ours.
std::optional<std::string> issuedGuestId(const net::Request& r);

}  // namespace zelno
