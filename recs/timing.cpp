/*
 * Parses a recording's timing text into steps of delay and byte count, summing both into totals.
 * Each complete line is split into space-separated fields by nextField and converted by number,
 * which rejects partial parses. A delay on a line without output is folded into the next output
 * step's delay, so the steps still add up to the elapsed time.
 */
#include "recs/timing.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

#include "ozk/ozk.h"

namespace recs {

namespace {

// Returns the next space-separated field and advances `line` past it; once only spaces remain it
// gives an empty view and empties `line`.
std::string_view nextField(std::string_view& line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const std::size_t end = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

template <class T>
bool number(std::string_view s, T& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole field must convert, so an empty field or "1.5s" fails.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Timing ParseTiming(std::string_view text) {
  Timing t;
  std::size_t lineNo = 0;
  double carried = 0;  // delays of lines without output, which still pass time
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // A trailing piece without a newline is ignored rather than rejected.
    if (nl == std::string_view::npos) break;  // still being written
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    ++lineNo;

    std::string_view first = nextField(line);
    bool output = true;
    // A one-letter first field marks the advanced format; any letter but 'O' makes the line a
    // non-output one.
    if (first.size() == 1 && std::isalpha(static_cast<unsigned char>(first[0]))) {
      output = first[0] == 'O';
      first = nextField(line);
    }
    const std::string_view second = nextField(line);
    TimingStep step;
    if (!number(first, step.Delay) || !std::isfinite(step.Delay) || step.Delay < 0)
      ozk::Raise(ozk::Sprintf("line %d: not a delay: %q", lineNo, std::string(first.substr(0, 40))));
    if (!output) {
      carried += step.Delay;
      t.Duration += step.Delay;
      continue;
    }
    // A third field after the byte count is also rejected.
    if (!number(second, step.Bytes) || !nextField(line).empty())
      ozk::Raise(ozk::Sprintf("line %d: not a byte count: %q", lineNo, std::string(second.substr(0, 40))));
    t.Duration += step.Delay;
    // E.g. a 0.5 non-output line then "O 0.2 10" gives a step of 0.7; Duration also grows by 0.7.
    // Delays after the last output line reach only Duration.
    step.Delay += carried;
    carried = 0;
    t.Bytes += step.Bytes;
    t.Steps.push_back(step);
  }
  return t;
}

}  // namespace recs
