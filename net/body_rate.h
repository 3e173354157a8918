// The least rate of a request body, the same for HTTP/1.1 and HTTP/2.
#pragma once

#include <chrono>
#include <cstdint>

namespace net {

// Whether a body that began `took` ago and has given `got` bytes comes too
// slowly: once it has taken longer than `grace`, it must have arrived at
// `rate` bytes a second on average. A `rate` or `grace` of 0 sets no least.
inline bool BodyTooSlow(std::chrono::nanoseconds took, std::int64_t got, std::chrono::milliseconds grace,
                        std::int64_t rate) {
  if (rate <= 0 || grace.count() <= 0 || took <= grace) return false;
  return static_cast<double>(got) < std::chrono::duration<double>(took).count() * static_cast<double>(rate);
}

}  // namespace net
