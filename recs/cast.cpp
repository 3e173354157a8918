#include "recs/cast.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "ozk/ozk.h"
#include "recs/timing.h"
#include "recs/typescript.h"

namespace recs {

namespace {

constexpr std::size_t kBlock = 64 << 10;

// How many bytes at the end of `s` begin a UTF-8 character that is not yet
// complete.
std::size_t unfinishedTail(std::string_view s) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, s.size()); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xc0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

// One output event: [seconds, "o", text].
std::string event(double at, std::string_view bytes) {
  char time[40];
  std::snprintf(time, sizeof time, "[%.6f, \"o\", ", at);
  return time + nlohmann::json(std::string(bytes)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "]\n";
}

// The start's Unix time from the file name's local date and time.
std::int64_t startOf(const Recording& r) {
  std::tm tm{};
  ::strptime(r.Start().c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  tm.tm_isdst = -1;
  return std::int64_t(std::mktime(&tm));
}

}  // namespace

void WriteCast(RecordingReader& rec, const std::function<void(std::string_view)>& out) {
  const Recording& info = rec.Info();
  Timing timing;
  try {
    timing = ParseTiming(rec.TimingText());
  } catch (const std::exception& e) {
    ozk::Raise(info.Path + ".timing: " + e.what());
  }

  // The first line is script's, not the terminal's.
  std::string pending(kMaxHeadLength, '\0');
  std::size_t have = 0;
  for (std::size_t got; have < pending.size() && (got = rec.ReadScript(pending.data() + have, pending.size() - have)) > 0;)
    have += got;
  pending.resize(have);
  const TypescriptHead head = ParseTypescriptHead(pending);
  pending.erase(0, head.Length);

  nlohmann::ordered_json header = {{"version", 2},
                                   {"width", head.Columns ? head.Columns : 80},
                                   {"height", head.Lines ? head.Lines : 24},
                                   {"timestamp", head.Started ? *head.Started : startOf(info)},
                                   {"duration", timing.Duration},
                                   {"title", info.Login + "@" + info.Host},
                                   {"env", {{"TERM", "xterm-256color"}}}};
  out(header.dump() + "\n");

  double at = 0;
  std::string carried;  // the start of a character that the next step completes
  std::string block(kBlock, '\0');
  for (const TimingStep& step : timing.Steps) {
    at += step.Delay;
    std::string bytes = std::move(carried);
    carried.clear();
    std::size_t want = step.Bytes;
    const std::size_t fromPending = std::min(want, pending.size());
    bytes.append(pending, 0, fromPending);
    pending.erase(0, fromPending);
    want -= fromPending;
    while (want > 0) {
      const std::size_t got = rec.ReadScript(block.data(), std::min(want, block.size()));
      if (got == 0) break;  // still being written: the timing ran ahead
      bytes.append(block.data(), got);
      want -= got;
    }
    const std::size_t keep = unfinishedTail(bytes);
    carried.assign(bytes, bytes.size() - keep, keep);
    bytes.resize(bytes.size() - keep);
    if (!bytes.empty()) out(event(at, bytes));
    if (want > 0) return;
  }
  if (!carried.empty()) out(event(at, carried));
}

}  // namespace recs
