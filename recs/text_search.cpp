/*
 * Strips terminal escape and control sequences from output as it arrives and reports whether a
 * given text appears in what is left. TextSearch::Feed passes each piece through its VisibleText,
 * whose state carries over between calls so a sequence split across pieces is still removed. The
 * visible text is added to a window that also holds the tail of earlier text, so a match spanning
 * two pieces is still found.
 */
#include "recs/text_search.h"

namespace recs {

void VisibleText::Feed(std::string_view in, std::string& out) {
  out.reserve(out.size() + in.size());
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    switch (state_) {
      case State::Text:
        if (c == 0x1b) state_ = State::Escape;
        else if (c >= 0x20 && c != 0x7f) out.push_back(ch);
        else if (c == '\n' || c == '\t') out.push_back(ch);
        break;
      case State::Escape:
        if (c == '[') {
          state_ = State::Csi;
        } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
          // Only an OSC string can also end at BEL; DCS, SOS, PM and APC strings end only at ESC
          // backslash.
          osc_ = c == ']';
          state_ = State::String;
        } else {
          // Intermediate bytes 0x20 to 0x2f are skipped and the final byte after them is dropped
          // too; any other byte after ESC is dropped at once.
          state_ = c >= 0x20 && c <= 0x2f ? State::Intermediate : State::Text;
        }
        break;
      case State::Intermediate:
        if (c < 0x20 || c > 0x2f) state_ = State::Text;
        break;
      case State::Csi:
        // Parameters are discarded up to the final byte, e.g. ESC [ 3 1 m ends at 'm'.
        if (c >= 0x40 && c <= 0x7e) state_ = State::Text;
        break;
      case State::String:
        if (c == 0x1b) state_ = State::StringEscape;
        else if (c == 0x07 && osc_) state_ = State::Text;
        break;
      case State::StringEscape:
        state_ = c == '\\' ? State::Text : State::String;
        break;
    }
  }
}

void TextSearch::Feed(std::string_view output) {
  if (found_) return;
  visible_.Feed(output, window_);
  if (window_.find(needle_) != std::string::npos) {
    found_ = true;
    return;
  }
  // Only the last needle-less-one bytes can begin a match that the next
  // piece completes.
  const std::size_t keep = needle_.empty() ? 0 : needle_.size() - 1;
  // E.g. needle "abc" keeps 2 bytes: window "xyzab" becomes "ab".
  if (window_.size() > keep) window_.erase(0, window_.size() - keep);
}

}  // namespace recs
