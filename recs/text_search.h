// Searching what a terminal showed: the output with its escape and control
// sequences left out, fed in pieces as it is read.
#pragma once

#include <string>
#include <string_view>

namespace recs {

// Turns terminal output into the text it shows: CSI, OSC and other escape
// sequences and control characters go, newlines and tabs stay. A sequence
// may be split across pieces.
class VisibleText {
 public:
  // Appends what `in` shows to `out`.
  void Feed(std::string_view in, std::string& out);

 private:
  enum class State { Text, Escape, Intermediate, Csi, String, StringEscape };
  State state_ = State::Text;
  bool osc_ = false;  // in an OSC string, which BEL also ends
};

// Whether a text occurs in what the output shows, across piece boundaries.
class TextSearch {
 public:
  explicit TextSearch(std::string needle) : needle_(std::move(needle)) {}
  void Feed(std::string_view output);
  bool Found() const { return found_; }

 private:
  std::string needle_;
  VisibleText visible_;
  std::string window_;  // the end of what was shown so far, then the new text
  bool found_ = false;
};

}  // namespace recs
