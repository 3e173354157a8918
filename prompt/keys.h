// Keys from the bytes a terminal sends: control characters, escape sequences
// (CSI and SS3, with xterm modifiers) and UTF-8 characters.
#pragma once

#include "prompt/terminal.h"

namespace prompt {

enum class Key {
  Char,  // a character to insert
  Enter,
  Tab,
  BackTab,  // Shift+Tab
  Backspace,
  Delete,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  WordLeft,
  WordRight,
  DeleteWordBack,
  DeleteWordForward,
  KillToStart,
  KillToEnd,
  Interrupt,   // Ctrl+C
  EndOfInput,  // Ctrl+D
  ClearScreen,
  Escape,
  Resize,  // the window size changed
  Closed,  // the input ended
  Ignored,  // a key or sequence the editor has no use for
};

struct KeyPress {
  Key key = Key::Ignored;
  char32_t ch = 0;  // for Key::Char
};

// Waits for the next key. Bytes that cannot be decoded never fail: an
// invalid UTF-8 byte is a character of its own (text::EscapeByte), an
// unknown or broken escape sequence is Key::Ignored.
KeyPress ReadKey(term::ByteReader& in);

}  // namespace prompt
