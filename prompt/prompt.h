// A line editor for terminals on termios and ANSI escape codes: a prefix,
// line editing, history, and a menu of completions with descriptions shown
// below the line. Input that is not a terminal is read as plain lines.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace prompt {

// A completion: Text replaces the word before the cursor when chosen.
struct Suggest {
  std::string Text;
  std::string Description;
};

// The line as the completer sees it. The cursor counts characters, not bytes.
class Document {
 public:
  Document() = default;
  Document(std::string text, std::size_t cursor);

  const std::string& Text() const { return text_; }
  std::size_t Cursor() const { return cursor_; }
  std::string TextBeforeCursor() const { return text_.substr(0, cursorByte_); }
  std::string TextAfterCursor() const { return text_.substr(cursorByte_); }
  // From the last blank before the cursor up to the cursor: what a
  // suggestion replaces.
  std::string WordBeforeCursor() const;

 private:
  std::string text_;
  std::size_t cursor_ = 0;
  std::size_t cursorByte_ = 0;
};

using Completer = std::function<std::vector<Suggest>(const Document&)>;
using Executor = std::function<void(const std::string&)>;

// SGR colour codes of one menu cell: foreground (30-37, 90-97, 39 default)
// and background (40-47, 100-107, 49 default).
struct Style {
  int Fg = 39;
  int Bg = 49;
};

// The menu's colours: suggestions on dark grey, the selected one on light
// grey.
struct Palette {
  Style Suggestion{97, 100};
  Style SelectedSuggestion{30, 47};
  Style Description{37, 100};
  Style SelectedDescription{30, 47};
  Style ScrollTrack{39, 100};
  Style ScrollThumb{39, 47};
};

struct Options {
  // Plain text shown before the line. The prompt owns its rows from the
  // first column on, so anything meant to stay on the prompt's row, such as
  // a question's label, belongs in the prefix.
  std::string Prefix = "> ";
  Completer Complete;         // empty: no completion menu
  bool ShowCompletionAtStart = false;
  std::size_t MaxSuggestions = 6;  // rows of the menu
  Palette Colours;
  std::vector<std::string> History;  // earlier lines, oldest first
  // False reads a secret: nothing typed is shown and nothing goes into the
  // history.
  bool Echo = true;
  int In = 0;   // standard input
  int Out = 1;  // standard output
};

// Keys: Left/Right, Home/End (Ctrl+A/E), Alt+B/F and Ctrl+Left/Right by
// words, Backspace, Delete, Ctrl+U/K/W, Alt+D, Ctrl+L redraws, Up/Down walk
// the history. Tab and Down open the menu and move through it, Up and
// Shift+Tab move back; the selected suggestion is shown in the line and
// typing on keeps it; Escape drops it and closes the menu until Tab or Down.
// Enter accepts the line. Ctrl+C clears the line; Ctrl+D ends the input on an
// empty line and deletes the character under the cursor otherwise.
class Prompt {
 public:
  explicit Prompt(Options options);

  // Reads one line; nullopt when the input ends (Ctrl+D on an empty line, the
  // end of a file, a terminal that went away). The terminal modes are
  // restored before it returns or throws.
  std::optional<std::string> Input();
  // Calls `executor` with every line, empty ones included, until the input
  // ends.
  void Run(const Executor& executor);

  // Lines given in the options and accepted since, oldest first; empty lines,
  // repeats of the newest entry and secrets are left out.
  const std::vector<std::string>& History() const { return history_; }

 private:
  std::optional<std::string> ReadPlainLine();
  void Remember(const std::string& line);

  Options opt_;
  std::vector<std::string> history_;
};

}  // namespace prompt
