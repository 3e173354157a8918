/*
 * Checks FloodWatch against timed reads: each case gets a fresh watch, feeds its reads at fixed
 * offsets from one starting instant, and after every read compares Flooding() with the expected
 * answer. A case may also call Resume before its second-to-last read.
 */
#include "ttyd/priority.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ttyd {
namespace {

using namespace std::chrono_literals;

TEST(FloodWatchTest, TellsFloodsFromInteractiveOutput) {
  struct Read {
    std::chrono::milliseconds at;
    std::size_t bytes;            // 0: the user typed
    bool flooding;                // what the watch tells afterwards
  };
  constexpr std::size_t kK = 1024;
  struct Case {
    std::string name;
    std::vector<Read> reads;
    bool resume_at_last = false;  // the last read follows a wait for the page
  } cases[] = {
      {"a flood is noticed at once", {{0ms, 100 * kK, false}, {50ms, 100 * kK, false}, {100ms, 56 * kK, true}}},
      {"the same bytes spread over a window are not a flood",
       {{0ms, 100 * kK, false}, {300ms, 100 * kK, false}, {600ms, 55 * kK, false}, {900ms, 100 * kK, false}}},
      {"a window with some output keeps the flood; an almost quiet one ends it",
       {{0ms, 256 * kK, true}, {400ms, 64 * kK, true}, {500ms, 1, true}, {900ms, 63 * kK, true}, {1000ms, 1, false}}},
      {"a pause of two windows ends it, whatever came before",
       {{0ms, 256 * kK, true}, {100ms, 4096 * kK, true}, {1100ms, 0, false}}},
      {"a shorter pause does not", {{0ms, 256 * kK, true}, {100ms, 4096 * kK, true}, {900ms, 0, true}}},
      {"waiting for the page is no pause",
       {{0ms, 256 * kK, true}, {100ms, 512 * kK, true}, {5000ms, 64 * kK, true}, {5500ms, 1, true}},
       true},
  };
  for (const auto& c : cases) {
    FloodWatch w;
    // Times are offsets from this instant, so the test never sleeps and the real clock only
    // anchors them.
    const auto t0 = FloodWatch::Clock::now();
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      const auto& r = c.reads[i];
      // Resume gets the time of the second-to-last read just before it is noted; in the last case
      // that is 5000ms, so the long gap since 100ms is expected not to end the flood.
      if (c.resume_at_last && i + 2 == c.reads.size()) w.Resume(t0 + r.at);
      w.Note(r.bytes, t0 + r.at);
      EXPECT_EQ(w.Flooding(), r.flooding) << c.name << ", read " << i;
    }
  }
}

}  // namespace
}  // namespace ttyd
