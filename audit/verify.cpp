/*
 * Checks a trail by reading its files in order as one chain, where each line's hash is the prev
 * the next line must claim, across file boundaries. Only the first chain break is kept, while
 * every recording mismatch or lookup failure is collected. Recordings named by connection.ended
 * events are reopened through recs and hashed again.
 */
#include "audit/verify.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "audit/lines.h"
#include "audit/trail.h"
#include "ozk/ozk.h"
#include "qel/rotated.h"
#include "recs/catalog.h"

namespace audit {

namespace {

// The SHA-256 of both files of a recording, in hex.
std::pair<std::string, std::string> recordingHashes(const std::string& loggingPath, const std::string& path) {
  const auto base = recs::RecordingBase(loggingPath, path);
  ozk::Assert(base.has_value(), "not a recording: %s", path);
  recs::RecordingReader rec(loggingPath, *base);
  Sha256 script;
  std::string buf(1 << 16, '\0');
  // Hashes the script in 64 KiB pieces until ReadScript returns 0.
  for (std::size_t n; (n = rec.ReadScript(buf.data(), buf.size())) > 0;) script.Update({buf.data(), n});
  return {script.Hex(), Sha256Hex(rec.TimingText())};
}

}  // namespace

std::vector<std::string> TrailFiles(const std::string& dir) {
  std::vector<std::string> files;
  // Archives come first, in the order RotatedNames gives, and the open file is always last.
  for (const auto& name : qel::RotatedNames(dir, kFile)) files.push_back(dir + "/" + name);
  files.push_back(dir + "/" + kFile);
  return files;
}

Verdict Verify(const std::vector<std::string>& files, const std::string& loggingPath) {
  Verdict v;
  std::string prev;  // the hash of the line before; empty before the first
  for (const auto& file : files) {
    std::size_t n = 0;
    // n is captured by reference, so a finding names the line being examined. Later breaks are
    // dropped.
    const auto broken = [&](std::string what) {
      if (!v.chain) v.chain = Finding{file + ":" + std::to_string(n), std::move(what)};
    };
    try {
      ForEachLine(file, [&](std::string_view line, bool complete) {
        ++n;
        ++v.lines;
        const std::string hash = Sha256Hex(line);
        const auto parsed = nlohmann::json::parse(line, nullptr, false);
        // prev advances before any check, so the line after a bad line is compared with the bad
        // line's own hash.
        const std::string before = std::exchange(prev, hash);
        if (!complete) return broken("the line is cut short");
        if (!parsed.is_object() || !parsed.contains("prev") || !parsed["prev"].is_string()) {
          return broken("not an event of the trail");
        }
        const std::string claimed = parsed["prev"];
        // The first line only anchors the chain. fromGenesis records whether it claims kGenesis.
        if (before.empty()) {
          v.fromGenesis = claimed == kGenesis;
        } else if (claimed != before) {
          return broken("the chain breaks here: the line before was changed, or lines were removed or inserted");
        }
        // Lines with any other event, or without a recording, end here.
        if (parsed.value("event", "") != "connection.ended" || !parsed.contains("recording")) return;
        // Counts every recording looked at, including ones that later fail to open.
        ++v.recordings;
        const std::string recording = parsed.value("recording", "");
        try {
          const auto [script, timing] = recordingHashes(loggingPath, recording);
          // A missing script_sha256 defaults to an empty string, so it counts as changed.
          if (script != parsed.value("script_sha256", "")) {
            v.changedRecordings.push_back({file + ":" + std::to_string(n), recording + ".script was changed"});
          }
          if (timing != parsed.value("timing_sha256", "")) {
            v.changedRecordings.push_back({file + ":" + std::to_string(n), recording + ".timing was changed"});
          }
        } catch (const std::exception& e) {
          v.changedRecordings.push_back({file + ":" + std::to_string(n), recording + ": " + e.what()});
        }
      });
    } catch (const std::exception& e) {
      // A file that cannot be opened or read ends the walk of that file. The finding carries no
      // line number and is kept only if no break came earlier.
      if (!v.chain) v.chain = Finding{file, e.what()};
    }
  }
  return v;
}

}  // namespace audit
