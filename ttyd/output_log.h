// The latest output of one terminal, addressed by position in everything the
// command has printed: what a browser has not yet acknowledged, and what it
// missed while its connection was down, can be sent (again) from there.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace ttyd {

class OutputLog {
 public:
  // Keeps at least the latest `keep` bytes (and at most one piece more).
  explicit OutputLog(std::size_t keep) : keep_(keep) {}

  void Append(std::string_view bytes);

  // The position of the oldest byte kept, and the one after the newest.
  std::uint64_t Begin() const { return begin_; }
  std::uint64_t End() const { return end_; }

  // The kept bytes from `from` on, as far as they lie in one piece; empty
  // when `from` is not in [Begin(), End()).
  std::string_view From(std::uint64_t from) const;

 private:
  // Appends fill the last piece up to this size before a new one begins, so
  // that a terminal's small echoes do not make a piece each.
  static constexpr std::size_t kPiece = 16 << 10;

  std::size_t keep_;
  std::deque<std::string> pieces_;
  std::uint64_t begin_ = 0, end_ = 0;
};

}  // namespace ttyd
