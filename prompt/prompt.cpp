#include "prompt/prompt.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "prompt/keys.h"
#include "prompt/terminal.h"
#include "prompt/text.h"

namespace prompt {

Document::Document(std::string text, std::size_t cursor) : text_(std::move(text)) {
  const std::u32string chars = text::Decode(text_);
  cursor_ = std::min(cursor, chars.size());
  cursorByte_ = text::Encode(std::u32string_view(chars).substr(0, cursor_)).size();
}

std::string Document::WordBeforeCursor() const {
  const std::string before = TextBeforeCursor();
  const auto blank = before.rfind(' ');
  return blank == std::string::npos ? before : before.substr(blank + 1);
}

namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kReset = "\x1b[0m";

std::string Csi(int n, char final) { return "\x1b[" + std::to_string(n) + final; }

std::string Sgr(const Style& s) { return "\x1b[" + std::to_string(s.Fg) + ";" + std::to_string(s.Bg) + "m"; }

struct Pos {
  int row = 0;
  int col = 0;
};

// Where a terminal puts the characters. Writing the last cell of a row leaves
// the cursor past it (the pending wrap); the next character then starts the
// next row, and so does a wide character that no longer fits in this one.
class Layout {
 public:
  explicit Layout(int cols) : cols_(cols) {}

  // Where a character of `width` cells goes when the cursor is at `p`.
  Pos Start(Pos p, int width) const {
    if (width == 0) return p;  // combining marks join the cell before them
    if (p.col >= cols_ || (p.col + width > cols_ && p.col > 0)) return {p.row + 1, 0};
    return p;
  }
  Pos Place(Pos p, int width) const {
    const Pos s = Start(p, width);
    return {s.row, s.col + width};
  }
  // Where the cursor shows at `p`.
  Pos Visible(Pos p) const { return p.col >= cols_ ? Pos{p.row + 1, 0} : p; }

 private:
  int cols_;
};

bool IsBlank(char32_t c) { return c == ' '; }

// The start of the word that ends at `cursor`: what a suggestion replaces.
std::size_t WordStart(const std::u32string& s, std::size_t cursor) {
  std::size_t i = cursor;
  while (i > 0 && !IsBlank(s[i - 1])) --i;
  return i;
}

std::size_t WordLeftOf(const std::u32string& s, std::size_t i) {
  while (i > 0 && IsBlank(s[i - 1])) --i;
  while (i > 0 && !IsBlank(s[i - 1])) --i;
  return i;
}

std::size_t WordRightOf(const std::u32string& s, std::size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  while (i < s.size() && !IsBlank(s[i])) ++i;
  return i;
}

// `s` in exactly `width` cells: padded with blanks, or cut with an ellipsis.
std::string Fit(const std::u32string& s, int width) {
  std::string out;
  int used = 0;
  const bool cut = text::Width(s) > width;
  const int room = cut ? width - 1 : width;
  for (char32_t c : s) {
    const int w = text::Width(c);
    if (used + w > room) break;
    out += text::Shown(c);
    used += w;
  }
  if (cut && width > 0) {
    out += "…";
    ++used;
  }
  out.append(static_cast<std::size_t>(std::max(0, width - used)), ' ');
  return out;
}

// The state of one line being read, and the frames that show it. A frame
// starts at the cursor's row of the previous frame, goes back to the
// prompt's first row, clears everything below and draws it all again.
class Editor {
 public:
  enum class Outcome { Going, Accepted, Ended };

  Editor(const Options& opt, const std::vector<std::string>& history, term::Size size) : opt_(opt) {
    SetSize(size);
    if (opt_.Echo) {
      for (const auto& h : history) lines_.push_back(text::Decode(h));
    }
    lines_.emplace_back();
    idx_ = lines_.size() - 1;
    menuOpen_ = opt_.ShowCompletionAtStart;
    Refresh();
  }

  std::string Line() const { return text::Encode(lines_[idx_]); }

  Outcome Handle(const KeyPress& k) {
    switch (k.key) {
      case Key::Tab: Select(1); return Outcome::Going;
      case Key::BackTab: Select(-1); return Outcome::Going;
      case Key::Up:
        if (selected_ >= 0) Select(-1);
        else Walk(-1);
        return Outcome::Going;
      case Key::Down:
        // Down goes forward through the history while a recalled line is
        // shown; on the newest line it opens the menu.
        if (selected_ < 0 && (idx_ + 1 < lines_.size() || !Completes())) Walk(1);
        else Select(1);
        return Outcome::Going;
      case Key::Escape:
        selected_ = -1;
        menuOpen_ = false;
        suggestions_.clear();
        return Outcome::Going;
      case Key::Interrupt:
        idx_ = lines_.size() - 1;
        lines_[idx_].clear();
        cursor_ = 0;
        menuOpen_ = opt_.ShowCompletionAtStart;
        Refresh();
        return Outcome::Going;
      case Key::ClearScreen: clear_ = true; return Outcome::Going;
      case Key::Closed: return Outcome::Ended;
      case Key::Resize:
      case Key::Ignored: return Outcome::Going;
      default: break;
    }
    // Every other key works on the line with the selected suggestion in it.
    Commit();
    std::u32string& s = lines_[idx_];
    switch (k.key) {
      case Key::Enter: return Outcome::Accepted;
      case Key::EndOfInput:
        if (s.empty()) return Outcome::Ended;
        if (cursor_ < s.size()) s.erase(cursor_, 1);
        break;
      case Key::Char: s.insert(cursor_++, 1, k.ch); break;
      case Key::Backspace:
        if (cursor_ > 0) s.erase(--cursor_, 1);
        break;
      case Key::Delete:
        if (cursor_ < s.size()) s.erase(cursor_, 1);
        break;
      case Key::Left:
        if (cursor_ > 0) --cursor_;
        break;
      case Key::Right:
        if (cursor_ < s.size()) ++cursor_;
        break;
      case Key::Home: cursor_ = 0; break;
      case Key::End: cursor_ = s.size(); break;
      case Key::WordLeft: cursor_ = WordLeftOf(s, cursor_); break;
      case Key::WordRight: cursor_ = WordRightOf(s, cursor_); break;
      case Key::DeleteWordBack: {
        const std::size_t from = WordLeftOf(s, cursor_);
        s.erase(from, cursor_ - from);
        cursor_ = from;
        break;
      }
      case Key::DeleteWordForward: s.erase(cursor_, WordRightOf(s, cursor_) - cursor_); break;
      case Key::KillToStart:
        s.erase(0, cursor_);
        cursor_ = 0;
        break;
      case Key::KillToEnd: s.erase(cursor_); break;
      default: break;
    }
    Refresh();
    return Outcome::Going;
  }

  void SetSize(term::Size size) {
    cols_ = std::max(size.Cols, 2);
    rows_ = size.Rows;
    // Terminals that rewrap their lines on a resize move the prompt's rows
    // with them: find the cursor's row in the new width.
    const Layout lay(cols_);
    Pos p;
    for (char32_t c : drawnBeforeCursor_) p = lay.Place(p, text::Width(c));
    if (drawnAtCursor_ != 0) p = lay.Start(p, text::Width(drawnAtCursor_));
    cursorRow_ = lay.Visible(p).row;
    lastFrame_.clear();
  }

  // The frame for the present state; empty when it would repeat the last.
  std::string Frame() {
    std::string f = Draw(false);
    if (f == lastFrame_) return {};
    lastFrame_ = f;
    return f;
  }

  // The line alone with the cursor on a fresh row below it.
  std::string FinalFrame() { return Draw(true); }

 private:
  bool Completes() const { return opt_.Complete && opt_.Echo; }

  // The line as shown, with the selected suggestion in place of the word
  // before the cursor, and the cursor there.
  std::pair<std::u32string, std::size_t> Shown() const {
    const std::u32string& s = lines_[idx_];
    if (selected_ < 0) return {s, cursor_};
    const std::size_t from = WordStart(s, cursor_);
    const std::u32string pick = text::Decode(suggestions_[static_cast<std::size_t>(selected_)].Text);
    return {s.substr(0, from) + pick + s.substr(cursor_), from + pick.size()};
  }

  void Commit() {
    if (selected_ < 0) return;
    auto [s, cursor] = Shown();
    lines_[idx_] = std::move(s);
    cursor_ = cursor;
    selected_ = -1;
  }

  // Asks the completer again after the line or the cursor changed.
  void Refresh() {
    selected_ = -1;
    scroll_ = 0;
    suggestions_.clear();
    if (Completes() && menuOpen_) suggestions_ = opt_.Complete(Document(text::Encode(lines_[idx_]), cursor_));
  }

  // Moves the selection by `step` through the suggestions and, past either
  // end, the line as typed.
  void Select(int step) {
    if (!Completes()) return;
    if (!menuOpen_) {
      menuOpen_ = true;
      Refresh();
    }
    const int n = static_cast<int>(suggestions_.size());
    if (n == 0) return;
    selected_ = ((selected_ + 1 + step) % (n + 1) + (n + 1)) % (n + 1) - 1;
  }

  void Walk(int step) {
    if (step < 0 && idx_ == 0) return;
    if (step > 0 && idx_ + 1 >= lines_.size()) return;
    idx_ = step < 0 ? idx_ - 1 : idx_ + 1;
    cursor_ = lines_[idx_].size();
    Refresh();
  }

  std::string Draw(bool final) {
    std::string f(kHideCursor);
    if (clear_) {
      f += "\x1b[H\x1b[2J";
      cursorRow_ = 0;
      clear_ = false;
    }
    if (cursorRow_ > 0) f += Csi(cursorRow_, 'A');
    f += "\r\x1b[J";

    const Layout lay(cols_);
    Pos p;
    drawnBeforeCursor_.clear();
    drawnAtCursor_ = 0;
    for (char32_t c : text::Decode(opt_.Prefix)) {
      f += text::Shown(c);
      p = lay.Place(p, text::Width(c));
      drawnBeforeCursor_.push_back(c);
    }
    auto [shown, cursor] = Shown();
    if (!opt_.Echo) shown.clear();
    if (final) cursor = shown.size();
    const std::size_t word = std::min(WordStart(shown, cursor), shown.size());
    Pos at = p;
    Pos wordAt = p;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const int w = text::Width(shown[i]);
      const Pos s = lay.Start(p, w);
      if (i == cursor) at = lay.Visible(s);
      if (i == word) wordAt = lay.Visible(s);
      f += text::Shown(shown[i]);
      p = {s.row, s.col + w};
    }
    if (cursor >= shown.size()) at = lay.Visible(p);
    if (word >= shown.size()) wordAt = lay.Visible(p);
    drawnBeforeCursor_ += shown.substr(0, std::min(cursor, shown.size()));
    if (cursor < shown.size()) drawnAtCursor_ = shown[cursor];

    if (final) {
      f += "\r\n";
      f += kShowCursor;
      cursorRow_ = 0;
      drawnBeforeCursor_.clear();
      drawnAtCursor_ = 0;
      return f;
    }
    // Step off a full last row so that the next row exists for the cursor.
    Pos term = p;
    if (p.col >= cols_) {
      f += "\r\n";
      term = {p.row + 1, 0};
    }
    DrawMenu(f, term, wordAt.col);
    if (term.row > at.row) f += Csi(term.row - at.row, 'A');
    f += '\r';
    if (at.col > 0) f += Csi(at.col, 'C');
    f += kShowCursor;
    cursorRow_ = at.row;
    return f;
  }

  // The menu below the line, under the word being completed where it fits.
  void DrawMenu(std::string& f, Pos& term, int x) {
    const int n = static_cast<int>(suggestions_.size());
    const int room = rows_ > 0 ? rows_ - term.row - 1 : n;
    const int visible = std::min({n, static_cast<int>(opt_.MaxSuggestions), room});
    if (visible <= 0) return;
    if (selected_ >= 0 && selected_ < scroll_) scroll_ = selected_;
    if (selected_ >= scroll_ + visible) scroll_ = selected_ - visible + 1;
    scroll_ = std::clamp(scroll_, 0, n - visible);

    std::vector<std::u32string> texts, descs;
    int textW = 0, descW = 0;
    for (const auto& s : suggestions_) {
      texts.push_back(text::Decode(s.Text));
      descs.push_back(text::Decode(s.Description));
      textW = std::max(textW, text::Width(texts.back()));
      descW = std::max(descW, text::Width(descs.back()));
    }
    const int bar = n > visible ? 1 : 0;
    int textCol = textW + 2;
    int descCol = descW > 0 ? descW + 2 : 0;
    if (textCol + descCol + bar > cols_) {
      // Descriptions give way first, then the suggestions themselves.
      descCol = std::max(0, cols_ - bar - textCol);
      if (descCol < 3) descCol = 0;
      textCol = std::min(textCol, cols_ - bar - descCol);
    }
    if (textCol < 3) return;
    const int width = textCol + descCol + bar;
    x = std::clamp(x, 0, cols_ - width);

    const int thumb = std::max(1, visible * visible / n);
    const int thumbAt = n > visible ? scroll_ * (visible - thumb) / (n - visible) : 0;
    const Palette& c = opt_.Colours;
    for (int r = 0; r < visible; ++r) {
      const auto i = static_cast<std::size_t>(scroll_ + r);
      const bool sel = static_cast<int>(i) == selected_;
      f += "\r\n";
      if (x > 0) f += Csi(x, 'C');
      f += Sgr(sel ? c.SelectedSuggestion : c.Suggestion);
      f += ' ' + Fit(texts[i], textCol - 2) + ' ';
      if (descCol > 0) {
        f += Sgr(sel ? c.SelectedDescription : c.Description);
        f += ' ' + Fit(descs[i], descCol - 2) + ' ';
      }
      if (bar) f += Sgr(r >= thumbAt && r < thumbAt + thumb ? c.ScrollThumb : c.ScrollTrack) + ' ';
      f += kReset;
      term = {term.row + 1, x + width};
    }
  }

  const Options& opt_;
  std::vector<std::u32string> lines_;  // the history, then the new line
  std::size_t idx_ = 0;                // the line shown
  std::size_t cursor_ = 0;             // characters before the cursor

  bool menuOpen_ = false;
  std::vector<Suggest> suggestions_;
  int selected_ = -1;  // -1: the line as typed
  int scroll_ = 0;     // first suggestion shown

  int cols_ = 80;
  int rows_ = 24;
  int cursorRow_ = 0;  // rows from the prompt's first row to the cursor
  bool clear_ = false;
  std::u32string drawnBeforeCursor_;  // prefix and text before the cursor, as drawn
  char32_t drawnAtCursor_ = 0;
  std::string lastFrame_;
};

}  // namespace

Prompt::Prompt(Options options) : opt_(std::move(options)) {
  if (opt_.Echo) history_ = std::move(opt_.History);
}

std::optional<std::string> Prompt::Input() {
  if (!isatty(opt_.In)) return ReadPlainLine();

  term::RawMode raw(opt_.In, opt_.Out);
  term::ResizeWatch resize;
  term::ByteReader in(opt_.In, resize.Fd());
  Editor ed(opt_, history_, term::WindowSize(opt_.Out, opt_.In));
  // A terminal that went away shows up as the end of input on the next read.
  bool writable = true;
  auto show = [&](const std::string& frame) {
    if (writable && !frame.empty()) writable = term::WriteAll(opt_.Out, frame);
  };
  show(ed.Frame());
  for (;;) {
    const KeyPress k = ReadKey(in);
    if (in.TakeWoken()) ed.SetSize(term::WindowSize(opt_.Out, opt_.In));
    switch (ed.Handle(k)) {
      case Editor::Outcome::Accepted: {
        show(ed.FinalFrame());
        std::string line = ed.Line();
        Remember(line);
        return line;
      }
      case Editor::Outcome::Ended: show(ed.FinalFrame()); return std::nullopt;
      case Editor::Outcome::Going: break;
    }
    // Keys that are already waiting (a paste) are taken before drawing again.
    if (!in.Ready()) show(ed.Frame());
  }
}

void Prompt::Run(const Executor& executor) {
  while (auto line = Input()) executor(*line);
}

std::optional<std::string> Prompt::ReadPlainLine() {
  if (!opt_.Prefix.empty()) term::WriteAll(opt_.Out, opt_.Prefix);
  term::ByteReader in(opt_.In, -1);
  std::string line;
  for (;;) {
    const int b = in.Next(-1, false);
    if (b == term::ByteReader::kEnd) {
      if (line.empty()) return std::nullopt;
      break;
    }
    if (b == '\n') break;
    line.push_back(static_cast<char>(b));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  Remember(line);
  return line;
}

void Prompt::Remember(const std::string& line) {
  if (!opt_.Echo || line.empty()) return;
  if (!history_.empty() && history_.back() == line) return;
  history_.push_back(line);
}

}  // namespace prompt
