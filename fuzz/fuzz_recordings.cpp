// What the recordings' readers take from the session tree, which the
// service user writes: timing data, the typescript's first and last lines,
// terminal output to search, and paths that users give.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "recs/recording.h"
#include "recs/text_search.h"
#include "recs/timing.h"
#include "recs/typescript.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    const recs::Timing t = recs::ParseTiming(in);
    if (t.Steps.size() > in.size()) std::abort();
  } catch (const std::exception&) {
  }
  const recs::TypescriptHead head = recs::ParseTypescriptHead(in);
  if (head.Length > in.size()) std::abort();
  if (const std::size_t end = recs::FindTypescriptEnd(in); end != std::string_view::npos && end >= in.size()) std::abort();

  // Split anywhere, the search finds what it finds whole.
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  for (const std::string needle : {"ab", "\x1b[", "secret"}) {
    recs::TextSearch whole(needle), pieces(needle);
    whole.Feed(in);
    pieces.Feed(in.substr(0, cut));
    pieces.Feed(in.substr(cut));
    if (whole.Found() != pieces.Found()) std::abort();
  }

  // A path that passes never leaves the tree.
  if (const auto base = recs::RecordingBase("/var/log/zelno", in)) {
    if (base->starts_with("/") || base->find("/.") != std::string::npos || !recs::ParseRecordingPath(*base))
      std::abort();
  }
  return 0;
}
