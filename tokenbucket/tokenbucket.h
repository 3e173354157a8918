// Limiter: a token bucket. It refills at a steady rate up to its burst size
// and starts full; each allowed event takes tokens from it.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace tokenbucket {

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;

  // `rate` tokens per second (0 or less: no refill), at most max(burst, 0)
  // tokens held.
  Limiter(double rate, int burst);

  // AllowN(Clock::now(), 1).
  bool Allow();

  // Whether `n` tokens are there at `now`; if so they are taken, otherwise
  // nothing is. A time before the latest one seen refills nothing. n <= 0
  // is always allowed.
  bool AllowN(Clock::time_point now, int n);

 private:
  const double rate_;
  const double burst_;
  std::mutex mu_;
  double tokens_;
  // The time the tokens were counted at; none before the first call, since
  // a full bucket has nothing to refill.
  std::optional<Clock::time_point> last_;
};

}  // namespace tokenbucket
