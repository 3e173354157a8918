// Checking the audit trail: its chain of "prev" hashes, and the recordings
// that connection.ended events name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace audit {

struct Finding {
  std::string where;  // FILE:LINE
  std::string what;
};

struct Verdict {
  std::size_t lines = 0;
  std::size_t recordings = 0;            // recordings whose hashes were compared
  bool fromGenesis = false;              // the first line is the trail's very first
  std::optional<Finding> chain;          // where the chain first breaks
  std::vector<Finding> changedRecordings;
  bool Intact() const { return !chain && changedRecordings.empty(); }
};

// The trail's files in `dir`, oldest first: the archives, then the open file.
std::vector<std::string> TrailFiles(const std::string& dir);

// Walks the lines of `files` in order as one chain. A line that is not a
// JSON object with a "prev", or whose "prev" is not the SHA-256 of the line
// before it, breaks the chain there: that line, or the one before it, was
// changed, or lines were removed or inserted between them. The first line
// anchors the chain (earlier files may have been pruned by rotation).
// Recordings of connection.ended events are looked up below
// `loggingPath` (in the tree or the month archive) and hashed again.
Verdict Verify(const std::vector<std::string>& files, const std::string& loggingPath);

}  // namespace audit
