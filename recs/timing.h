// The timing data `script -T` writes beside the terminal output.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace recs {

struct TimingStep {
  double Delay = 0;       // seconds since the step before
  std::size_t Bytes = 0;  // bytes of terminal output this step wrote
};

struct Timing {
  std::vector<TimingStep> Steps;
  double Duration = 0;     // the sum of the delays
  std::size_t Bytes = 0;   // the sum of the byte counts
};

// Parses the classic format ("DELAY BYTES" a line) and the advanced one
// ("O DELAY BYTES" for output; its other lines carry no output bytes and are
// skipped). An unfinished last line, of a recording still being written, is
// left out. Anything else raises "line N: ..." with the first bad line.
Timing ParseTiming(std::string_view text);

}  // namespace recs
