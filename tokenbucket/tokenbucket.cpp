#include "tokenbucket/tokenbucket.h"

#include <algorithm>

namespace tokenbucket {

Limiter::Limiter(double rate, int burst)
    : rate_(rate > 0 ? rate : 0), burst_(std::max(burst, 0)), tokens_(burst_) {}

bool Limiter::Allow() { return AllowN(Clock::now(), 1); }

bool Limiter::AllowN(Clock::time_point now, int n) {
  std::lock_guard lock(mu_);
  if (last_ && now > *last_ && rate_ > 0) {
    // Counted in nanoseconds so that whole multiples of the rate's period
    // give whole tokens.
    const double elapsed = static_cast<double>(std::chrono::nanoseconds(now - *last_).count());
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_ / 1e9);
  }
  if (!last_ || now > *last_) last_ = now;
  if (n <= 0) return true;
  if (tokens_ < n) return false;
  tokens_ -= n;
  return true;
}

}  // namespace tokenbucket
