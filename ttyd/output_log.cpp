/*
 * Stores output in pieces of up to kPiece bytes, each addressed by its position since the first
 * byte ever appended; Append drops whole old pieces, and From reads from within a single piece.
 */
#include "ttyd/output_log.h"

#include <algorithm>

namespace ttyd {

void OutputLog::Append(std::string_view bytes) {
  end_ += bytes.size();
  while (!bytes.empty()) {
    if (pieces_.empty() || pieces_.back().size() >= kPiece) pieces_.emplace_back();
    std::string& last = pieces_.back();
    const std::size_t n = std::min(bytes.size(), kPiece - last.size());
    last.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  // Drops the oldest piece only while the pieces after it still hold at least keep_ bytes; the
  // size check always keeps the newest piece.
  while (pieces_.size() > 1 && end_ - begin_ - pieces_.front().size() >= keep_) {
    begin_ += pieces_.front().size();
    pieces_.pop_front();
  }
}

std::string_view OutputLog::From(std::uint64_t from) const {
  if (from < begin_ || from >= end_) return {};
  std::uint64_t at = begin_;
  for (const std::string& piece : pieces_) {
    if (from < at + piece.size()) return std::string_view(piece).substr(from - at);
    at += piece.size();
  }
  return {};
}

}  // namespace ttyd
