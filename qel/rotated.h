// Text files that are renamed with a time stamp once they reach a size,
// then compressed, and pruned: the log's files, and other records kept by
// the same rules.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ozk/error.h"

namespace qel {

// Files in `dir`, one per base name (a path relative to it), appended to.
// A file that reaches `split` bytes (0 or less: 10 MiB) is renamed to
// leaf.YYYYMMDD_HHMMSS (_001, _002 ... within one second) and compressed to
// that name with ".gz" by a thread of its own, which then removes the
// oldest archives so that `keep` files (0 or less: 10) per base name are
// left, the open one included. Nothing below `dir` is reached through a
// symbolic link; other processes may append to the same files and rotate
// them.
class RotatedFiles {
 public:
  // Told about each failure, from whichever thread met it; returns whether
  // there was one (it is called with null errors too).
  using Report = std::function<bool(const ozk::Err&)>;
  enum class Outcome { Written, Failed, Closed };

  RotatedFiles(std::string dir, std::int64_t split, int keep, Report report);
  ~RotatedFiles();
  RotatedFiles(const RotatedFiles&) = delete;
  RotatedFiles& operator=(const RotatedFiles&) = delete;

  // Appends `text` to the file of `base` in as few writes as it takes, then
  // rotates the file if it has reached the split. Failed when the file
  // could not be opened (reported) or the text was cut short; Closed after
  // Close, when nothing is written.
  Outcome Write(const std::string& base, std::string_view text);
  void Close();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The rotated files of the file `leaf` in `dir`, oldest first, each by the
// name it has now (with ".gz" once compressed; the plain name while both
// exist); empty when `dir` cannot be read.
std::vector<std::string> RotatedNames(const std::string& dir, const std::string& leaf);

}  // namespace qel
