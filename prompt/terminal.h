// The terminal beneath the editor: raw mode with the saved modes restored on
// every way out, window size changes as a file descriptor to poll, and byte
// reads that never take more than they use.
#pragma once

#include <termios.h>

#include <cstdint>
#include <deque>
#include <string_view>

namespace prompt::term {

// Switches a terminal to raw key input (no echo, no line buffering, no
// signal keys) and restores the modes it found when destroyed. While it is
// alive, SIGTERM, SIGHUP and SIGINT and a call to exit() restore the modes
// too before the process ends; only one RawMode at a time takes part in that.
class RawMode {
 public:
  RawMode(int in, int out);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  // Gives back the process-wide restore on signals, when this holds it.
  void Release();

  int in_;
  termios saved_{};
  bool global_ = false;
};

// A file descriptor that becomes readable when the window size changes
// (SIGWINCH through a self-pipe). Only one watch at a time receives the
// signal; others stay quiet.
class ResizeWatch {
 public:
  ResizeWatch();
  ~ResizeWatch();
  ResizeWatch(const ResizeWatch&) = delete;
  ResizeWatch& operator=(const ResizeWatch&) = delete;

  // Non-blocking; whoever polls it reads it empty.
  int Fd() const { return read_; }

 private:
  int read_ = -1;
  int write_ = -1;
  bool active_ = false;
};

struct Size {
  int Cols = 80;
  int Rows = 24;
};
// The window size of `out`, else of `in`, else 80x24.
Size WindowSize(int out, int in);

// Writes all of `data`; false when the output is gone.
bool WriteAll(int fd, std::string_view data);

// Reads a terminal one byte at a time, so that bytes after the end of a line
// stay in the terminal for whoever reads next.
class ByteReader {
 public:
  static constexpr int kTimeout = -1;
  static constexpr int kEnd = -2;
  static constexpr int kWake = -3;

  // `wake` (non-blocking, -1: none) is polled beside `in` and read empty
  // when it fires.
  ByteReader(int in, int wake) : in_(in), wake_(wake) {}

  // The next byte; kTimeout when none came within `timeoutMs` (negative:
  // wait without limit); kEnd at the end of input; kWake when `wake` became
  // readable and `wakeable` is set, otherwise a wake only marks Woken().
  int Next(int timeoutMs, bool wakeable);
  void Unread(std::uint8_t b) { back_.push_front(b); }
  // A byte is there to read without waiting.
  bool Ready();
  // Whether the wake descriptor fired since the last call.
  bool TakeWoken();

 private:
  int in_;
  int wake_;
  bool ended_ = false;
  bool woken_ = false;
  std::deque<std::uint8_t> back_;
};

}  // namespace prompt::term
