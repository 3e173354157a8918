// Finding recordings in the session tree and in its month archives, and
// reading one of them back.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recs/recording.h"

namespace recs {

struct Filter {
  std::string User;   // the login, exactly; empty: anyone
  std::string Host;   // the host's name, exactly; empty: any
  std::string Since;  // "YYYY-MM-DD HH:MM:SS": starts at or after it; empty: no bound
  std::string Until;  // the same for starts at or before it
  std::string Grep;   // text the terminal showed; empty: anything
};

// A bound as a user writes it, "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or
// "YYYY-MM-DD HH:MM:SS" ("T" may stand for the blank), in the form Filter
// takes; an upper bound (`end`) covers the whole day or minute it names.
// None when it is none of those.
std::optional<std::string> TimeBound(std::string_view given, bool end);

// Told about each entry that was skipped or is incomplete, with the reason.
using Warn = std::function<void(const std::string&)>;

// The recordings below <loggingPath>/sessions, in the tree and in the month
// archives, that pass `filter`, newest first. Nothing below the tree is
// followed through a symbolic link; unreadable files and damaged archives
// are skipped with a warning.
std::vector<Recording> FindRecordings(const std::string& loggingPath, const Filter& filter, const Warn& warn);

// One recording's two files, from the tree or from its month's archive.
class RecordingReader {
 public:
  // `base` is the path below the sessions directory (RecordingBase). Raises
  // "no such recording: sessions/..." when neither place holds it.
  RecordingReader(const std::string& loggingPath, const std::string& base);
  RecordingReader(RecordingReader&&) noexcept;
  ~RecordingReader();

  const Recording& Info() const;
  // The timing file's text (empty when it is missing).
  const std::string& TimingText() const;
  // The next bytes of the terminal output file; 0 at its end.
  std::size_t ReadScript(char* buf, std::size_t n);

 private:
  struct Source;
  std::unique_ptr<Source> src_;
};

}  // namespace recs
