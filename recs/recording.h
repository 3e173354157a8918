// A recording of one SSH connection: the terminal output (<base>.script) and
// its timing (<base>.timing) that `script` wrote into the session tree,
// sessions/YYYY/MM/DD/HOST/HHMMSS_LOGIN.PID, or into that month's archive.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace recs {

struct Recording {
  std::string Path;   // the base path relative to the logging directory: sessions/2026/09/07/web1/143005_alice.4711
  std::string Date;   // local date of the start, 2026-09-07
  std::string Time;   // local time of the start, 14:30:05
  std::string Login;  // the user's login
  std::string Host;   // the target host's name
  long Pid = 0;       // the escort's process id
  std::optional<double> Duration;  // seconds, from the timing file; none when that cannot be read
  std::uint64_t Size = 0;          // bytes of the terminal output file
  std::string Archive;  // the month archive holding it (sessions/202609.tar.gz), empty in the tree

  // "2026-09-07 14:30:05": start times order and compare as text.
  std::string Start() const { return Date + " " + Time; }
};

// The JSON form the command line and the operator page share: path, date,
// time, login, host, pid, duration (null when unknown), size, archive (null
// in the tree).
nlohmann::ordered_json ToJson(const Recording& r);

// The recording a base path below the sessions directory names
// ("2026/09/07/web1/143005_alice.4711"; the escort adds "-2", "-3" ... to the
// process id when one second saw several), without duration and size; none
// when the path is not of that form.
std::optional<Recording> ParseRecordingPath(std::string_view rel);

// The base path below the sessions directory that a path given by a user
// names: "sessions/..." relative to the logging directory, the same below
// the sessions directory, or an absolute path inside `loggingPath`; a
// ".script" or ".timing" ending is dropped. None for anything else,
// including every path that leaves the tree.
std::optional<std::string> RecordingBase(const std::string& loggingPath, std::string_view given);

}  // namespace recs
