/*
 * Runs the sessions command in one of two ways. It either writes one recording as asciicast to
 * standard output, or lists the recordings under the logging path that pass the filter, as an
 * aligned table or a JSON array. Output goes through put, so a short write becomes an error
 * instead of being lost.
 */
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ozk/ozk.h"
#include "recs/cast.h"
#include "recs/catalog.h"
#include "zelno/commands.h"
#include "zelno/conf.h"

namespace zelno {

namespace {

void put(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
    throw ozk::SysError(errno, "write standard output");
}

std::string duration(const std::optional<double>& seconds) {
  if (!seconds) return "-";
  // Rounds to whole seconds, e.g. 3725.6 gives 3726, shown as 1:02:06; without a duration the
  // column shows "-".
  const long s = long(*seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  return text;
}

std::string table(const std::vector<recs::Recording>& list) {
  std::vector<std::vector<std::string>> rows = {{"DATE", "TIME", "LOGIN", "HOST", "PID", "DURATION", "SIZE", "RECORDING"}};
  for (const auto& r : list) {
    rows.push_back({r.Date, r.Time, r.Login, r.Host, std::to_string(r.Pid), duration(r.Duration), std::to_string(r.Size),
                    r.Archive.empty() ? r.Path : r.Path + " (" + r.Archive + ")"});
  }
  // Each column is as wide as its widest cell, header included.
  std::vector<std::size_t> width(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Columns 4 and 6 are PID and SIZE, padded on the left. The last column gets no padding, so
      // lines end without trailing spaces.
      const bool last = i + 1 == row.size(), numeric = i == 4 || i == 6;
      const std::string pad(last ? 0 : width[i] - row[i].size(), ' ');
      out += numeric ? pad + row[i] : row[i] + pad;
      out += last ? "\n" : "  ";
    }
  }
  return out;
}

std::string json(const std::vector<recs::Recording>& list) {
  auto all = nlohmann::ordered_json::array();
  for (const auto& r : list) all.push_back(recs::ToJson(r));
  // Invalid UTF-8 in a field is replaced instead of making dump throw.
  return all.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string bound(const std::string& given, bool end, const char* option) {
  // An empty option means no bound; end is true for --until.
  if (given.empty()) return {};
  const auto b = recs::TimeBound(given, end);
  ozk::Assert(b.has_value(), "%s: %q is not YYYY-MM-DD[ HH:MM[:SS]]", option, given);
  return *b;
}

}  // namespace

ozk::Err CmdSessions::Run(const std::string& config) {
  return ozk::Catch([&] {
    const std::string logging = readSettings(config).Logging.Path;
    if (!Args.cast.empty()) {
      const auto base = recs::RecordingBase(logging, Args.cast);
      ozk::Assert(base.has_value(), "not a recording of %s/sessions: %s", logging, Args.cast);
      recs::RecordingReader rec(logging, *base);
      recs::WriteCast(rec, put);
    } else {
      const recs::Filter filter{Args.user, Args.host, bound(Args.since, false, "--since"),
                                bound(Args.until, true, "--until"), Args.grep};
      // Problems met while scanning become warnings on standard error and do not stop the listing.
      const auto list = recs::FindRecordings(logging, filter, [](const std::string& why) {
        std::fprintf(stderr, "zelno: warning: %s\n", why.c_str());
      });
      put(Args.json ? json(list) : table(list));
    }
    // Buffered output may fail only when flushed, so the flush result is checked as well.
    if (std::fflush(stdout) != 0) throw ozk::SysError(errno, "write standard output");
  });
}

}  // namespace zelno
