/*
 * Tests Limiter with explicit time points, so the refill is exact. Each Case lists steps of
 * (offset, tokens asked, expected verdict) and is replayed on a fresh limiter. Two further tests
 * check Allow against the real clock and check that concurrent callers share one bucket.
 */
#include "tokenbucket/tokenbucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tokenbucket {
namespace {

using namespace std::chrono_literals;
using Clock = Limiter::Clock;

struct Step {
  std::chrono::milliseconds at;  // after the start
  int n;
  bool allowed;
};

struct Case {
  const char* name;
  double rate;
  int burst;
  std::vector<Step> steps;
};

// Tracing "burst then one per second": the bucket starts with 2 tokens, and the two steps at 0 ms
// empty it. At 500 ms it holds 0.5 < 1, so the step is refused; at 1000 ms it holds 1, so the step
// passes. "time going back": the 5 s step refills nothing and leaves the last time at 10 s, so
// 10.5 s adds only 0.5.
TEST(Limiter, AllowN) {
  const Case cases[] = {
      {"burst then one per second",
       1, 2,
       {{0ms, 1, true}, {0ms, 1, true}, {0ms, 1, false}, {500ms, 1, false}, {1000ms, 1, true},
        {1000ms, 1, false}}},
      {"refusals take nothing", 1, 2, {{0ms, 2, true}, {500ms, 1, false}, {999ms, 1, false}, {1000ms, 1, true}}},
      {"no burst refuses all", 5, 0, {{0ms, 1, false}, {10s, 1, false}}},
      {"negative burst is none", 5, -3, {{0ms, 1, false}, {10s, 1, false}}},
      {"refill stops at the burst", 10, 3, {{0ms, 3, true}, {10s, 3, true}, {10s, 1, false}}},
      {"more than the burst never passes", 1, 5, {{0ms, 6, false}, {1h, 6, false}, {1h, 5, true}}},
      {"fractional rate", 0.5, 1, {{0ms, 1, true}, {1s, 1, false}, {2s, 1, true}}},
      {"tenths of a second", 10, 1, {{0ms, 1, true}, {100ms, 1, true}, {150ms, 1, false}, {200ms, 1, true}}},
      {"no rate: the burst once", 0, 2, {{0ms, 2, true}, {1h, 1, false}}},
      {"negative rate: no refill", -1, 1, {{0ms, 1, true}, {1h, 1, false}}},
      {"nothing asked passes", 1, 0, {{0ms, 0, true}, {0ms, -1, true}}},
      // An earlier time refills nothing and does not make later times
      // refill twice.
      {"time going back",
       1, 1,
       {{10s, 1, true}, {5s, 1, false}, {10s, 1, false}, {10500ms, 1, false}, {11s, 1, true}}},
  };
  // Any start works: the bucket counts from its first call.
  const Clock::time_point start = Clock::time_point{} + 24h;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh limiter per case, so no case's tokens carry into the next.
    Limiter limiter(tc.rate, tc.burst);
    for (std::size_t i = 0; i < tc.steps.size(); ++i) {
      const Step& s = tc.steps[i];
      EXPECT_EQ(limiter.AllowN(start + s.at, s.n), s.allowed) << "step " << i;
    }
  }
}

TEST(Limiter, AllowUsesTheClock) {
  // The refill is so slow that the few microseconds the test takes add almost nothing, so only the
  // burst of 2 passes.
  Limiter limiter(0.001, 2);  // a token per 1000 s
  EXPECT_TRUE(limiter.Allow());
  EXPECT_TRUE(limiter.Allow());
  EXPECT_FALSE(limiter.Allow());
}

TEST(Limiter, ConcurrentCallersShareTheBucket) {
  constexpr int kBurst = 100;
  // With rate 0 and one shared `now`, nothing refills, so exactly kBurst of the 400 attempts
  // should pass; more would mean two callers took the same token.
  Limiter limiter(0, kBurst);
  const Clock::time_point now = Clock::now();
  std::atomic<int> allowed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kBurst; ++i) allowed += limiter.AllowN(now, 1) ? 1 : 0;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(allowed, kBurst);
}

}  // namespace
}  // namespace tokenbucket
