/*
 * Drives Prompt through a real pseudo-terminal and checks both the lines it returns and what it
 * draws. A reader thread in Terminal copies everything the editor writes to the pty into a Screen,
 * a small model of xterm, under one mutex, and tests wait on a condition variable until the screen
 * reaches an expected state. Keys are written to the master side, often before Input starts,
 * because the raw slave queues them unchanged. Reading runs Input on another thread and unblocks
 * it on the way out, and Pipe covers input that is not a terminal.
 */
#include "prompt/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace prompt {
namespace {

using namespace std::chrono_literals;

// Enough of an xterm to see what the editor draws: printing with the
// pending wrap of the last column, wide characters, CR, LF with scrolling,
// cursor movement, erasing, background colours and cursor visibility.
class Screen {
 public:
  // The grid starts as rows × cols blank cells with the default background 49.
  Screen(int cols, int rows) : cols_(cols), rows_(rows), cells_(rows, std::vector<Cell>(cols)) {}

  // Bytes are appended to buf_ and consumed by Step one unit at a time; a UTF-8 character or
  // escape sequence split across two reads makes Step return 0, and its bytes stay in buf_ for the
  // next Feed.
  void Feed(std::string_view bytes) {
    buf_ += bytes;
    std::size_t i = 0;
    while (i < buf_.size()) {
      const std::size_t used = Step(std::string_view(buf_).substr(i));
      if (used == 0) break;  // incomplete: wait for more
      i += used;
    }
    buf_.erase(0, i);
  }

  // Changes the size without rewrapping, as xterm does.
  void Resize(int cols, int rows) {
    // Added rows and columns are blank cells; the cursor is clamped so later writes stay inside
    // the grid.
    cells_.resize(rows);
    for (auto& r : cells_) r.resize(cols);
    cols_ = cols;
    rows_ = rows;
    row_ = std::min(row_, rows - 1);
    col_ = std::min(col_, cols - 1);
  }

  // A wide character contributes its text once, from its left cell. Trailing blanks are cut; an
  // all-blank row gives npos + 1, which wraps to 0 and yields an empty string.
  std::string Row(int r) const {
    std::string out;
    for (const Cell& c : cells_[r]) {
      if (!c.cont) out += c.ch;
    }
    return out.substr(0, out.find_last_not_of(' ') + 1);
  }
  int Bg(int r, int c) const { return cells_[r][c].bg; }
  // Returns the first row containing the text, or -1 when none does.
  int FindRow(std::string_view needle) const {
    for (int r = 0; r < rows_; ++r) {
      if (Row(r).find(needle) != std::string::npos) return r;
    }
    return -1;
  }
  // The cursor where a finished frame left it, or (-1, -1) in mid-frame.
  std::pair<int, int> Cursor() const { return visible_ ? std::pair{row_, col_} : std::pair{-1, -1}; }
  // Each row gets a leading bar, so empty rows still show in failure messages.
  std::string Dump() const {
    std::string out;
    for (int r = 0; r < rows_; ++r) out += "|" + Row(r) + "\n";
    return out;
  }

 private:
  // Continuation cells hold empty text, so Row skips them and a wide character is printed once.
  struct Cell {
    std::string ch = " ";
    int bg = 49;
    bool cont = false;  // right half of a wide character
  };

  // Two cells for code points in the three listed ranges, one for everything else, including
  // whatever an invalid sequence decodes to.
  static int WidthOf(char32_t c) {
    return (c >= 0x3000 && c <= 0x303F) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF01 && c <= 0xFF60) ? 2 : 1;
  }

  // On the bottom row the top row is dropped and a blank one appended, so the cursor row stays put
  // while the content scrolls up. Any pending wrap is cancelled.
  void LineFeed() {
    pending_ = false;
    if (row_ + 1 < rows_) {
      ++row_;
      return;
    }
    cells_.erase(cells_.begin());
    cells_.emplace_back(cols_);
  }

  // Models xterm's delayed wrap: writing into the last column leaves the cursor there with
  // pending_ set, and only the next printable character moves to a new row. A wide character that
  // would straddle the right edge also goes whole to the next row; on 9 columns, after "> " and
  // three wide characters (8 cells), the fourth starts row 1.
  void Put(const std::string& ch, int w) {
    if (pending_) {
      col_ = 0;
      LineFeed();
    }
    if (col_ + w > cols_) {
      col_ = 0;
      LineFeed();
    }
    cells_[row_][col_] = {ch, bg_, false};
    if (w == 2) cells_[row_][col_ + 1] = {"", bg_, true};
    col_ += w;
    if (col_ >= cols_) {
      col_ = cols_ - 1;
      pending_ = true;
    }
  }

  void Erase(int r, int from) {
    for (int c = from; c < cols_; ++c) cells_[r][c] = Cell{};
  }

  // s starts with ESC '['. Parameter bytes 0x20-0x3F are gathered; if the final byte has not
  // arrived yet, returning 0 makes Feed wait. Otherwise returns the length of the whole sequence.
  std::size_t Csi(std::string_view s) {
    std::size_t i = 2;
    std::string params;
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x3F) params += s[i++];
    if (i >= s.size()) return 0;
    const char final = s[i];
    std::vector<int> nums;
    bool priv = !params.empty() && params[0] == '?';
    std::string cur;
    // The appended ';' flushes the last number. An empty field becomes -1 so that n() falls back
    // to its default: parameters ";5" for H give row 0, column 4.
    for (char c : params + ";") {
      if (c == ';') {
        nums.push_back(cur.empty() ? -1 : std::stoi(cur));
        cur.clear();
      } else if (c != '?') {
        cur += c;
      }
    }
    // The k-th parameter, or def when it is missing or was left empty.
    auto n = [&](std::size_t k, int def) { return k < nums.size() && nums[k] >= 0 ? nums[k] : def; };
    // Of the private modes only ?25 is tracked: h shows the cursor and l hides it, which is how
    // Cursor() tells a finished frame from one still being drawn.
    if (priv) {
      if (params == "?25") visible_ = final == 'h';
      return i + 1;
    }
    switch (final) {
      // Relative moves clamp at the edges and treat 0 as 1; every explicit move clears the pending
      // wrap.
      case 'A': row_ = std::max(0, row_ - std::max(1, n(0, 1))); pending_ = false; break;
      case 'B': row_ = std::min(rows_ - 1, row_ + std::max(1, n(0, 1))); pending_ = false; break;
      case 'C': col_ = std::min(cols_ - 1, col_ + std::max(1, n(0, 1))); pending_ = false; break;
      case 'D': col_ = std::max(0, col_ - std::max(1, n(0, 1))); pending_ = false; break;
      // Converts 1-based coordinates to 0-based; both default to 1, the top-left corner.
      case 'H': row_ = n(0, 1) - 1; col_ = n(1, 1) - 1; pending_ = false; break;
      // A parameter of 2 clears the whole screen; any other value clears from the cursor to the
      // end of the screen.
      case 'J':
        if (n(0, 0) == 2) {
          for (int r = 0; r < rows_; ++r) Erase(r, 0);
        } else {
          Erase(row_, col_);
          for (int r = row_ + 1; r < rows_; ++r) Erase(r, 0);
        }
        break;
      case 'K': Erase(row_, col_); break;
      // Only backgrounds are recorded, since tests check the menu's shading; 0 and 49 reset it and
      // foreground codes are ignored.
      case 'm':
        for (std::size_t k = 0; k < nums.size(); ++k) {
          const int v = n(k, 0);
          if (v == 0 || v == 49) bg_ = 49;
          if ((v >= 40 && v <= 47) || (v >= 100 && v <= 107)) bg_ = v;
        }
        break;
      // Any sequence the model does not know fails the test, which keeps the editor's output
      // within what this model understands.
      default: ADD_FAILURE() << "unexpected CSI " << params << final;
    }
    return i + 1;
  }

  // Decodes one unit from the front of s and returns the bytes it used, or 0 when the unit is
  // incomplete.
  std::size_t Step(std::string_view s) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b == 0x1B) {
      if (s.size() < 2) return 0;
      if (s[1] == '[') return Csi(s);
      ADD_FAILURE() << "unexpected escape " << s[1];
      return 2;
    }
    // CR returns to column 0 and cancels a pending wrap, so a redraw can start over a full row.
    if (b == '\r') {
      col_ = 0;
      pending_ = false;
      return 1;
    }
    if (b == '\n') {
      LineFeed();
      return 1;
    }
    if (b < 0x20) {
      ADD_FAILURE() << "unexpected control " << int(b);
      return 1;
    }
    // The length comes from the lead byte alone; for a three-byte lead the mask 0x7F >> 3 keeps
    // its low four bits, and each following byte adds six more.
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (s.size() < n) return 0;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (s[k] & 0x3F);
    Put(std::string(s.substr(0, n)), WidthOf(c));
    return n;
  }

  int cols_, rows_;
  std::vector<std::vector<Cell>> cells_;
  // row_ and col_ are the cursor; bg_ is the background given to newly written cells.
  int row_ = 0, col_ = 0, bg_ = 49;
  bool pending_ = false, visible_ = true;
  // Bytes of an incomplete unit, kept until the next Feed.
  std::string buf_;
};

// cfmakeraw on a zeroed termios: no echo, no line buffering and no output processing, so an LF
// written to the slave only moves down.
termios RawModes() {
  termios t{};
  cfmakeraw(&t);
  return t;
}

// A pseudo-terminal whose output is drawn on a Screen. The slave side starts
// in raw mode so that keys typed before the editor starts arrive unchanged.
class Terminal {
 public:
  // openpty applies the modes and window size to the slave, where the editor reads them. The
  // reader starts in the body, after master_ and screen_ are ready.
  explicit Terminal(int cols = 80, int rows = 24, const termios& modes = RawModes()) : screen_(cols, rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    termios t = modes;
    if (openpty(&master_, &slave_, nullptr, &t, &ws) != 0) throw std::runtime_error("openpty");
    reader_ = std::thread([this] { Read(); });
  }
  // Closing the slave makes the reader's read on the master fail, which ends the thread; it is
  // joined before the master is closed so it never reads a closed descriptor.
  ~Terminal() {
    close(slave_);
    reader_.join();
    close(master_);
  }

  int Slave() const { return slave_; }

  // The editor reads and writes the slave; the test types into and reads from the master.
  Options Opts() const {
    Options o;
    o.In = slave_;
    o.Out = slave_;
    return o;
  }

  // Loops over partial writes until every byte is sent; a failed write ends only this function,
  // through the assertion.
  void Type(std::string_view keys) const {
    while (!keys.empty()) {
      const ssize_t n = write(master_, keys.data(), keys.size());
      ASSERT_GT(n, 0);
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Waits until `pred` holds for the screen; false after 10 s.
  bool WaitFor(const std::function<bool(const Screen&)>& pred) {
    // The predicate runs under mu_ and is rechecked after each chunk the reader feeds, so it never
    // sees a half-updated screen.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return pred(screen_); });
  }
  bool WaitForCursor(int row, int col) {
    return WaitFor([&](const Screen& s) { return s.Cursor() == std::pair{row, col}; });
  }
  bool WaitForRow(int row, const std::string& text) {
    return WaitFor([&](const Screen& s) { return s.Row(row) == text; });
  }

  std::string Dump() {
    std::lock_guard lock(mu_);
    return screen_.Dump();
  }
  // The first `n` rows, each after a bar and trailing blanks dropped.
  std::string Rows(int n) {
    std::lock_guard lock(mu_);
    std::string out;
    for (int r = 0; r < n; ++r) out += "|" + screen_.Row(r) + "\n";
    return out;
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  std::size_t OutputSize() { return Output().size(); }

  // A new window size as a terminal emulator sets it. The pty is not this
  // process's controlling terminal, so the signal is sent by hand.
  void Resize(int cols, int rows) {
    // The Screen is resized under the lock before the pty size changes and the signal is sent, so
    // the redraw that follows lands on a grid of the new size.
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    {
      std::lock_guard lock(mu_);
      screen_.Resize(cols, rows);
    }
    ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
    kill(getpid(), SIGWINCH);
  }

 private:
  // EINTR is retried because the SIGWINCH sent by Resize can interrupt the read.
  void Read() {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // EIO once the slave side is closed
      std::lock_guard lock(mu_);
      output_.append(buf, static_cast<std::size_t>(n));
      screen_.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
      // Wakes every WaitFor to recheck its predicate against the newly fed bytes.
      cv_.notify_all();
    }
  }

  int master_ = -1, slave_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  Screen screen_;
  std::string output_;
  std::thread reader_;
};

// Input() running on its own thread. One still running when the test ends
// early is ended with Ctrl+C Ctrl+D.
class Reading {
 public:
  // p is captured by reference, so the Prompt must outlive this object; Input starts on its own
  // thread at once.
  Reading(Prompt& p, Terminal& t) : t_(t), f_(std::async(std::launch::async, [&p] { return p.Input(); })) {}
  // A valid future means Finish was not called. Ctrl+C empties the line so the following Ctrl+D
  // ends the input, and wait keeps p and t alive until Input has returned.
  ~Reading() {
    if (f_.valid()) {
      t_.Type("\x03\x04");
      f_.wait();
    }
  }

  std::optional<std::string> Finish() {
    // On timeout the same two keys are sent so that get does not block forever; get also leaves
    // the future invalid, so the destructor types nothing more.
    if (f_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "Input did not return\n" << t_.Dump();
      t_.Type("\x03\x04");
    }
    return f_.get();
  }

 private:
  Terminal& t_;
  std::future<std::optional<std::string>> f_;
};

// The keys are typed before Input starts and wait in the raw slave; the Reading is a temporary
// that is finished at once.
std::optional<std::string> TypeLine(Prompt& p, Terminal& t, std::string_view keys) {
  t.Type(keys);
  return Reading(p, t).Finish();
}

// name labels the case in SCOPED_TRACE, keys are typed as given, and line is the expected result
// of Input.
struct KeysCase {
  const char* name;
  std::string keys;
  std::string line;
};

// Each case gets a fresh terminal and prompt, so no history carries over. For "ctrl-u", two Lefts
// put the cursor before "ef" and everything before it goes; for "ctrl-w", the trailing blanks go
// together with "def"; after "a\xff\xfe", Backspace drops only the last byte.
TEST(PromptEditing, KeysGiveLine) {
  const KeysCase cases[] = {
      {"plain", "abc\r", "abc"},
      {"line feed accepts too", "abc\n", "abc"},
      {"backspace", "abc\x7f\r", "ab"},
      {"ctrl-h", "abc\x08\x08\r", "a"},
      {"backspace at start", "\x7f\x7f" "a\r", "a"},
      {"left then insert", "abc\x1b[D\x1b[Dx\r", "axbc"},
      {"right stops at end", "ab\x1b[C\x1b[C" "c\r", "abc"},
      {"left stops at start", "b\x1b[D\x1b[D\x1b[D" "a\r", "ab"},
      {"ctrl-b ctrl-f", "ac\x02\x02\x06" "b\r", "abc"},
      {"home end csi", "bc\x1b[H" "a\x1b[F" "d\r", "abcd"},
      {"home end tilde", "bc\x1b[1~" "a\x1b[4~" "d\r", "abcd"},
      {"home end ss3", "bc\x1bOH" "a\x1bOF" "d\r", "abcd"},
      {"ctrl-a ctrl-e", "bc\x01" "a\x05" "d\r", "abcd"},
      {"delete", "abc\x01\x1b[3~\r", "bc"},
      {"delete at end", "abc\x1b[3~\r", "abc"},
      {"ctrl-d deletes under cursor", "abc\x01\x04\r", "bc"},
      {"ctrl-d at end of line", "abc\x04\r", "abc"},
      {"ctrl-u", "abc def\x1b[D\x1b[D\x15\r", "ef"},
      {"ctrl-k", "abc def\x01\x1b[C\x0b\r", "a"},
      {"ctrl-w", "abc def  \x17\r", "abc "},
      {"alt-b", "abc def\x1b" "bX\r", "abc Xdef"},
      {"ctrl-left alt-f", "abc def\x1b[1;5D\x1b[1;5D\x1b" "fX\r", "abcX def"},
      {"alt-d", "abc def\x01\x1b" "d\r", " def"},
      {"ctrl-c clears", "abc\x03" "d\r", "d"},
      {"unknown sequences ignored", "a\x1b[99~b\x1b[1;2Qc\x1b[<0;3;4Md\x1bOxe\r", "abcde"},
      {"other controls ignored", "a\x07\x1a\x1c" "b\r", "ab"},
      {"utf-8 moves by character", "中文\x1b[Dx\r", "中x文"},
      {"utf-8 backspace", "中文é\x7f\x7f\r", "中"},
      {"invalid bytes kept", "a\xff\xc3" "b\xe4\xb8\r", "a\xff\xc3" "b\xe4\xb8"},
      {"invalid byte is one character", "a\xff\xfe\x7f\r", "a\xff"},
      {"surrogate encoding is bytes", "\xed\xa0\x80\x7f\r", "\xed\xa0"},
      {"broken sequence then a key", "\xe4\x1b[Dx\r", "x\xe4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal t;
    Prompt p(t.Opts());
    EXPECT_EQ(TypeLine(p, t, c.keys), c.line);
  }
}

TEST(PromptEditing, CtrlDOnEmptyLineEndsInput) {
  // Each string leaves the line empty when Ctrl+D arrives, either typed and erased or cleared by
  // Ctrl+C.
  for (const std::string keys : {"\x04", "ab\x7f\x7f\x04", "ab\x03\x04"}) {
    Terminal t;
    Prompt p(t.Opts());
    EXPECT_EQ(TypeLine(p, t, keys), std::nullopt) << keys;
  }
}

TEST(PromptEditing, TerminalGoingAwayEndsInput) {
  // Uses a bare pty with no reader thread, so the test reads the master itself. Once the echo of
  // the typed keys arrives, closing the master makes the editor's next read fail, and Input must
  // return nullopt.
  int master = -1, slave = -1;
  const termios raw = RawModes();
  ASSERT_EQ(openpty(&master, &slave, nullptr, &raw, nullptr), 0);
  Options o;
  o.In = o.Out = slave;
  Prompt p(o);
  ASSERT_EQ(write(master, "half", 4), 4);
  auto f = std::async(std::launch::async, [&p] { return p.Input(); });
  // Once the line is drawn the keys have been read.
  std::string seen;
  char buf[256];
  // The 10-second poll turns an editor that draws nothing into a failure instead of a hang.
  while (seen.find("> half") == std::string::npos) {
    pollfd pf{master, POLLIN, 0};
    ASSERT_GT(poll(&pf, 1, 10000), 0) << seen;
    const ssize_t n = read(master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    seen.append(buf, static_cast<std::size_t>(n));
  }
  // The slave is closed only after the future is done, because Input still uses it until then.
  close(master);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), std::nullopt);
  close(slave);
}

// With {"one", "two"}, Up starts from the newest entry and stops at the oldest; Down past the
// newest brings back what was typed before the walk.
TEST(PromptHistory, UpAndDownWalkIt) {
  const KeysCase cases[] = {
      {"up", "\x1b[A\r", "two"},
      {"stops at the oldest", "\x1b[A\x1b[A\x1b[A\r", "one"},
      {"down again", "\x1b[A\x1b[A\x1b[B\r", "two"},
      {"typed line survives the walk", "new\x1b[A\x1b[A\x1b[B\x1b[B\r", "new"},
      {"recalled line can be edited", "\x1b[A!\r", "two!"},
      {"ctrl-p", "\x10\r", "two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal t;
    Options o = t.Opts();
    o.History = {"one", "two"};
    Prompt p(o);
    EXPECT_EQ(TypeLine(p, t, c.keys), c.line);
  }
}

// The empty line and the immediate repeat of "first" are left out. The last "first" is kept
// because the newest entry is then "first!", and only a repeat of the newest is dropped; two Ups
// from the end reach "first" past "first!".
TEST(PromptHistory, AcceptedLinesAreKept) {
  Terminal t;
  Prompt p(t.Opts());
  EXPECT_EQ(TypeLine(p, t, "first\r"), "first");
  EXPECT_EQ(TypeLine(p, t, "\r"), "");
  EXPECT_EQ(TypeLine(p, t, "\x1b[A\r"), "first");
  EXPECT_EQ(TypeLine(p, t, "\x1b[A!\r"), "first!");
  EXPECT_EQ(TypeLine(p, t, "\x1b[A\x1b[A\r"), "first");
  EXPECT_EQ(p.History(), (std::vector<std::string>{"first", "first!", "first"}));
}

// The command menu's completion: commands first, then hosts after "connect".
std::vector<Suggest> Complete(const Document& d) {
  static const std::vector<Suggest> commands = {{"connect", "连接服务器"}, {"exit", "退出"}};
  static const std::vector<Suggest> hosts = {{"web1", "前端一"}, {"web2", "前端二"}, {"数据库", "主库"}};
  std::vector<std::string> parts;
  std::string before = d.TextBeforeCursor();
  for (std::size_t at; (at = before.find(' ')) != std::string::npos; before.erase(0, at + 1)) {
    parts.push_back(before.substr(0, at));
  }
  parts.push_back(before);
  const std::vector<Suggest>* from = parts.size() == 1                              ? &commands
                                     : parts.size() == 2 && parts[0] == "connect" ? &hosts
                                                                                  : nullptr;
  std::vector<Suggest> out;
  if (from == nullptr) return out;
  for (const auto& s : *from) {
    if (s.Text.find(parts.back()) != std::string::npos) out.push_back(s);
  }
  return out;
}

// Three Tabs pass both commands and come back to the typed text, and a fourth starts over. In
// "typing keeps the choice", a blank after the selected "connect" keeps it, "web" narrows the
// hosts to two, and two Tabs reach web2.
TEST(PromptCompletion, KeysChooseSuggestions) {
  const KeysCase cases[] = {
      {"tab selects the first", "\t\r", "connect"},
      {"tab moves on", "\t\t\r", "exit"},
      {"past the last is the typed line", "\t\t\t\r", ""},
      {"and round again", "\t\t\t\t\r", "connect"},
      {"shift-tab selects the last", "\x1b[Z\r", "exit"},
      {"shift-tab moves back", "\t\t\x1b[Z\r", "connect"},
      {"down opens", "\x1b[B\r", "connect"},
      {"down moves on", "\x1b[B\x1b[B\r", "exit"},
      {"up moves back", "\t\t\x1b[A\r", "connect"},
      {"up from the first is the typed line", "co\t\x1b[A\r", "co"},
      {"filtered by the word", "ex\t\r", "exit"},
      {"typing keeps the choice", "\t web\t\t\r", "connect web2"},
      {"replaces the word before the cursor", "connect w\t\r", "connect web1"},
      {"text after the cursor stays", "connect xx\x1b[D\x1b[D\t\r", "connect web1xx"},
      {"cursor keys keep the choice", "\t\x1b[D\x1b[DX\r", "conneXct"},
      {"wide characters", "connect 数\t\r", "connect 数据库"},
      {"nothing to offer", "connect a b\t\r", "connect a b"},
      {"ctrl-c drops the choice", "\t\x03\r", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal t;
    Options o = t.Opts();
    o.Complete = Complete;
    Prompt p(o);
    EXPECT_EQ(TypeLine(p, t, c.keys), c.line);
  }
}

// Down first walks back to the empty line being typed; only a Down with no history left opens the
// menu and selects its first entry.
TEST(PromptCompletion, DownWalksHistoryBeforeOpeningMenu) {
  Terminal t;
  Options o = t.Opts();
  o.Complete = Complete;
  o.History = {"one"};
  Prompt p(o);
  EXPECT_EQ(TypeLine(p, t, "\x1b[A\x1b[B\r"), "");
  EXPECT_EQ(TypeLine(p, t, "\x1b[A\x1b[B\x1b[B\r"), "connect");
}

// The cursor counts characters: "中文 a" is four characters although it is more bytes. A cursor past
// the end is clamped, 99 to 4 for "x\xff y", where the invalid byte counts as one character.
TEST(PromptCompletion, CompleterSeesCharactersBeforeCursor) {
  Terminal t;
  Options o = t.Opts();
  std::vector<Document> seen;
  o.Complete = [&](const Document& d) {
    seen.push_back(d);
    return std::vector<Suggest>{};
  };
  o.ShowCompletionAtStart = true;
  Prompt p(o);
  EXPECT_EQ(TypeLine(p, t, "中文 ab\x1b[D\r"), "中文 ab");
  ASSERT_FALSE(seen.empty());
  // The first call comes before any key, because the menu is asked for at start.
  EXPECT_EQ(seen.front().Text(), "");
  const Document& d = seen.back();
  EXPECT_EQ(d.Text(), "中文 ab");
  EXPECT_EQ(d.Cursor(), 4u);
  EXPECT_EQ(d.TextBeforeCursor(), "中文 a");
  EXPECT_EQ(d.TextAfterCursor(), "b");
  EXPECT_EQ(d.WordBeforeCursor(), "a");

  const Document end("x\xff y", 99);
  EXPECT_EQ(end.Cursor(), 4u);
  EXPECT_EQ(end.WordBeforeCursor(), "y");
  EXPECT_EQ(Document("ab", 0).WordBeforeCursor(), "");
}

// Row 0 reads only ">" because trailing blanks are trimmed, and the cursor waits after the
// two-cell prefix at (0, 2). Shading begins at column 2; Tab moves the light background to row 1
// while row 2 stays dark, puts "connect" in the line and leaves the cursor at 2 + 7 = 9.
TEST(PromptMenu, ShownFromStartWithColours) {
  Terminal t;
  Options o = t.Opts();
  o.Complete = Complete;
  o.ShowCompletionAtStart = true;
  o.Colours.Suggestion.Bg = 100;
  o.Colours.SelectedSuggestion.Bg = 47;
  Prompt p(o);
  Reading r(p, t);
  ASSERT_TRUE(t.WaitForRow(2, "   exit     退出")) << t.Dump();
  EXPECT_EQ(t.Rows(4), "|>\n|   connect  连接服务器\n|   exit     退出\n|\n");
  ASSERT_TRUE(t.WaitForCursor(0, 2));
  ASSERT_TRUE(t.WaitFor([](const Screen& s) { return s.Bg(1, 2) == 100 && s.Bg(2, 2) == 100; })) << t.Output();

  t.Type("\t");
  ASSERT_TRUE(t.WaitFor([](const Screen& s) { return s.Bg(1, 2) == 47; })) << t.Output();
  EXPECT_TRUE(t.WaitForRow(0, "> connect"));
  EXPECT_TRUE(t.WaitFor([](const Screen& s) { return s.Bg(2, 2) == 100; }));
  EXPECT_TRUE(t.WaitForCursor(0, 9));

  t.Type("\r");
  EXPECT_EQ(r.Finish(), "connect");
  // The menu is gone and the cursor waits on the next row.
  EXPECT_TRUE(t.WaitFor([](const Screen& s) { return s.Row(1).empty() && s.Cursor() == std::pair{1, 0}; }))
      << t.Dump();
  EXPECT_EQ(t.Rows(3), "|> connect\n|\n|\n");
}

// The first line, typed with no Tab, must emit no 100 background code at all. The second Reading
// starts on row 1, where the first Enter left the cursor.
TEST(PromptMenu, OnlyWhenAskedAndUntilEscape) {
  Terminal t;
  Options o = t.Opts();
  o.Complete = Complete;
  Prompt p(o);
  EXPECT_EQ(TypeLine(p, t, "co\r"), "co");
  EXPECT_EQ(t.Output().find("100m"), std::string::npos) << "menu shown unasked";

  t.Type("ex");
  Reading r(p, t);
  ASSERT_TRUE(t.WaitForRow(1, "> ex"));
  t.Type("\t");
  ASSERT_TRUE(t.WaitFor([](const Screen& s) { return s.Row(1) == "> exit" && s.Row(2) == "   exit  退出"; }))
      << t.Dump();
  // The lone ESC is the Escape key once nothing follows it.
  t.Type("\x1b");
  // Escape restores the typed "ex" and clears the menu row.
  ASSERT_TRUE(t.WaitFor([](const Screen& s) { return s.Row(1) == "> ex" && s.Row(2).empty(); })) << t.Dump();
  // Output from here on must contain no menu shading: Backspace alone does not reopen the menu.
  const std::size_t mark = t.OutputSize();
  t.Type("\x7f\r");
  EXPECT_EQ(r.Finish(), "e");
  EXPECT_EQ(t.Output().find("100m", mark), std::string::npos) << "typing reopened the menu";
}

// Ten items on three rows: five Tabs select item4, and the window scrolls to items 2-4 with the
// selection on its last row. Three Shift+Tabs go back to item1, which becomes the window's first
// row.
TEST(PromptMenu, ScrollsToTheSelection) {
  Terminal t;
  Options o = t.Opts();
  o.Complete = [](const Document&) {
    std::vector<Suggest> all;
    for (int i = 0; i < 10; ++i) all.push_back({"item" + std::to_string(i), ""});
    return all;
  };
  o.MaxSuggestions = 3;
  Prompt p(o);
  t.Type("\t\t\t\t\t");
  Reading r(p, t);
  ASSERT_TRUE(t.WaitFor([](const Screen& s) { return s.Row(0) == "> item4" && s.Cursor().first == 0; })) << t.Dump();
  EXPECT_EQ(t.Rows(5), "|> item4\n|   item2\n|   item3\n|   item4\n|\n");
  t.Type("\x1b[Z\x1b[Z\x1b[Z");
  ASSERT_TRUE(t.WaitForRow(0, "> item1"));
  EXPECT_TRUE(t.WaitForRow(1, "   item1"));
  t.Type("\r");
  EXPECT_EQ(r.Finish(), "item1");
}

// The raw slave does no output processing, so four bare LFs leave the cursor on the last of five
// rows at column 0. The menu's two rows do not fit below, so the screen scrolls by two and the
// line ends up on row 2; after Enter the menu rows are cleared and the cursor waits on row 3.
TEST(PromptMenu, NearTheBottomPushesTheLineUp) {
  Terminal t(30, 5);
  Options o = t.Opts();
  o.Complete = Complete;
  o.ShowCompletionAtStart = true;
  Prompt p(o);
  ASSERT_EQ(write(t.Slave(), "\n\n\n\n", 4), 4);  // the prompt starts on the last row
  Reading r(p, t);
  ASSERT_TRUE(t.WaitFor([](const Screen& s) { return s.Row(4) == "   exit     退出" && s.Cursor() == std::pair{2, 2}; }))
      << t.Dump();
  EXPECT_EQ(t.Dump(), "|\n|\n|>\n|   connect  连接服务器\n|   exit     退出\n");
  t.Type("\t");
  ASSERT_TRUE(t.WaitForRow(2, "> connect"));
  EXPECT_TRUE(t.WaitForCursor(2, 9));
  t.Type("\r");
  EXPECT_EQ(r.Finish(), "connect");
  EXPECT_TRUE(t.WaitForCursor(3, 0));
  EXPECT_EQ(t.Dump(), "|\n|\n|> connect\n|\n|\n");
}

// On 24 columns the menu starts further left and its description is cut with an ellipsis; after
// the resize the redraw uses 60 columns and shows the description in full at the usual indent.
// Enter with nothing selected returns the empty line.
TEST(PromptMenu, ResizeRedrawsWithNewWidth) {
  Terminal t(24, 10);
  Options o = t.Opts();
  o.Complete = [](const Document&) { return std::vector<Suggest>{{"connect", "连接到很远很远的服务器"}}; };
  o.ShowCompletionAtStart = true;
  Prompt p(o);
  Reading r(p, t);
  // The menu moves left to fit and the description gives way.
  ASSERT_TRUE(t.WaitForRow(1, " connect  连接到很远很…")) << t.Dump();
  t.Resize(60, 10);
  EXPECT_TRUE(t.WaitForRow(1, "   connect  连接到很远很远的服务器")) << t.Dump();
  t.Type("\r");
  EXPECT_EQ(r.Finish(), "");
}

// "> " plus three wide characters fill 8 of 9 cells, so the fourth starts row 1 and the cursor is
// at (1, 2). Left moves a whole character, to (1, 0) and then to (0, 6), the start of the third;
// Ctrl+A and Ctrl+E go to (0, 2) and (1, 2).
TEST(PromptScreen, WideCharactersWrapAndCursorMovesByCharacter) {
  Terminal t(9, 5);
  Prompt p(t.Opts());
  t.Type("中文中文");
  Reading r(p, t);
  // The fourth character no longer fits after "> 中文中" and wraps whole.
  ASSERT_TRUE(t.WaitForRow(1, "文")) << t.Dump();
  EXPECT_EQ(t.Rows(3), "|> 中文中\n|文\n|\n");
  EXPECT_TRUE(t.WaitForCursor(1, 2));
  t.Type("\x1b[D");
  EXPECT_TRUE(t.WaitForCursor(1, 0));
  t.Type("\x1b[D");
  EXPECT_TRUE(t.WaitForCursor(0, 6));
  t.Type("\x01");
  EXPECT_TRUE(t.WaitForCursor(0, 2));
  t.Type("\x05");
  EXPECT_TRUE(t.WaitForCursor(1, 2));
  // Two Backspaces remove two wide characters; the invalid byte then takes one cell on screen
  // while the returned line keeps the raw byte.
  t.Type("\x7f\x7f\xff");
  EXPECT_TRUE(t.WaitForRow(0, "> 中文\xef\xbf\xbd")) << t.Dump();
  EXPECT_TRUE(t.WaitForRow(1, ""));
  t.Type("\r");
  EXPECT_EQ(r.Finish(), "中文\xff");
}

TEST(PromptScreen, LongLinesWrap) {
  Terminal t(20, 6);
  Prompt p(t.Opts());
  std::string digits;
  for (int i = 0; i < 5; ++i) digits += "0123456789";
  // 2 + 38 cells fill two rows exactly: the cursor goes to the third.
  t.Type(digits.substr(0, 38));
  Reading r(p, t);
  ASSERT_TRUE(t.WaitForCursor(2, 0)) << t.Dump();
  EXPECT_EQ(t.Dump(), "|> 012345678901234567\n|89012345678901234567\n|\n|\n|\n|\n");
  // 50 digits take 52 cells: two full rows plus 12, so the cursor ends at (2, 12).
  t.Type(digits.substr(38));
  ASSERT_TRUE(t.WaitForCursor(2, 12)) << t.Dump();
  // After Ctrl+A and X the cursor sits after X at (0, 3), and every later digit shifts one cell
  // right.
  t.Type("\x01X");
  ASSERT_TRUE(t.WaitForCursor(0, 3)) << t.Dump();
  EXPECT_EQ(t.Dump(), "|> X01234567890123456\n|78901234567890123456\n|7890123456789\n|\n|\n|\n");
  // Ctrl+E and 14 Backspaces leave 37 characters, 39 cells, so the cursor rests at (1, 19) and row
  // 2 is cleared.
  t.Type("\x05\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f");
  ASSERT_TRUE(t.WaitForCursor(1, 19)) << t.Dump();
  EXPECT_EQ(t.Dump(), "|> X01234567890123456\n|7890123456789012345\n|\n|\n|\n|\n");
  t.Type("\r");
  EXPECT_EQ(r.Finish(), "X" + digits.substr(0, 36));
  EXPECT_TRUE(t.WaitForCursor(2, 0));
}

// None of the typed letters may appear anywhere in the output, only the prefix on each row, and no
// secret goes into the history. The second line shows that Backspace still edits what is not
// shown.
TEST(PromptSecret, EchoesNothing) {
  Terminal t;
  Options o = t.Opts();
  o.Prefix = ": ";
  o.Echo = false;
  o.Complete = Complete;
  Prompt p(o);
  EXPECT_EQ(TypeLine(p, t, " xyzzy quux \r"), " xyzzy quux ");
  EXPECT_EQ(TypeLine(p, t, "zx\x7fy\t\r"), "zy");
  EXPECT_EQ(t.Output().find_first_of("xyzqu"), std::string::npos) << t.Output();
  EXPECT_TRUE(t.WaitForCursor(2, 0));
  EXPECT_EQ(t.Rows(3), "|:\n|:\n|\n");
  EXPECT_TRUE(p.History().empty());
}

// Compares the flag words and control characters; the line speeds are not compared.
bool SameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Ordinary canonical settings with echo and signals, so the switch to raw mode and its undoing are
// both observable.
termios CookedModes() {
  termios t{};
  t.c_iflag = ICRNL | IXON | IUTF8;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = CS8 | CREAD;
  t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
  t.c_cc[VINTR] = 3;
  t.c_cc[VEOF] = 4;
  t.c_cc[VERASE] = 0x7f;
  t.c_cc[VMIN] = 1;
  cfsetspeed(&t, B38400);
  return t;
}

termios ModesOf(int fd) {
  termios t{};
  EXPECT_EQ(tcgetattr(fd, &t), 0);
  return t;
}

// Waits until the editor has switched the terminal to raw mode.
bool WaitForRaw(int fd) {
  // Polls 2000 times, 5 ms apart, about 10 seconds in all.
  for (int i = 0; i < 2000; ++i) {
    if (!(ModesOf(fd).c_lflag & ICANON)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(PromptTerminal, ModesAreRawWhileReadingAndRestoredAfter) {
  Terminal t(80, 24, CookedModes());
  const termios before = ModesOf(t.Slave());
  Prompt p(t.Opts());
  Reading r(p, t);
  ASSERT_TRUE(WaitForRaw(t.Slave()));
  const termios during = ModesOf(t.Slave());
  // While reading: no echo, signals or extended input processing, no CR-to-LF mapping and no flow
  // control.
  EXPECT_FALSE(during.c_lflag & (ECHO | ISIG | IEXTEN));
  EXPECT_FALSE(during.c_iflag & (ICRNL | IXON));
  t.Type("ok\r");
  EXPECT_EQ(r.Finish(), "ok");
  EXPECT_TRUE(SameModes(ModesOf(t.Slave()), before));
}

// The completer runs before any key and throws; Input must pass the exception on and still put the
// cooked modes back.
TEST(PromptTerminal, ModesRestoredWhenCompleterThrows) {
  Terminal t(80, 24, CookedModes());
  const termios before = ModesOf(t.Slave());
  Options o = t.Opts();
  o.Complete = [](const Document&) -> std::vector<Suggest> { throw std::runtime_error("no hosts"); };
  o.ShowCompletionAtStart = true;
  Prompt p(o);
  EXPECT_THROW(p.Input(), std::runtime_error);
  EXPECT_TRUE(SameModes(ModesOf(t.Slave()), before));
}

TEST(PromptTerminal, ModesRestoredWhenKilled) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer intercepts signals and runs handlers deferred; the killed
  // child then never ends and the test only times out.
  GTEST_SKIP() << "a child killed while reading never ends under ThreadSanitizer";
#endif
  // The child runs the editor on the shared pty and is sent the signal once it has set raw mode.
  // It must still die by that very signal, and the cooked modes must be back afterwards.
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Terminal t(80, 24, CookedModes());
    const termios before = ModesOf(t.Slave());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Prompt p(t.Opts());
      p.Input();
      // _exit skips the test framework's exit handlers in the child.
      _exit(0);
    }
    ASSERT_TRUE(WaitForRaw(t.Slave()));
    kill(child, sig);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(SameModes(ModesOf(t.Slave()), before));
  }
}

struct Pipe {
  Pipe() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    r = fds[0];
    w = fds[1];
  }
  // The write end is closed here only if CloseWrite has not closed it already.
  ~Pipe() {
    close(r);
    if (w >= 0) close(w);
  }
  void CloseWrite() {
    close(w);
    w = -1;
  }
  // A zero-timeout poll returns only what is readable right now and stops at end of file.
  std::string ReadNow() const {
    std::string out;
    char buf[256];
    pollfd pf{r, POLLIN, 0};
    while (poll(&pf, 1, 0) > 0 && (pf.revents & POLLIN)) {
      const ssize_t n = read(r, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  int r = -1, w = -1;
};

// "\r\n" yields "hello", so a CR before the LF is dropped. "rest" has no newline and is still in
// the pipe afterwards, so Input reads no further than the end of its own line.
TEST(PromptPipe, ReadsPlainLinesAndNoMore) {
  Pipe in, out;
  Options o;
  o.In = in.r;
  o.Out = out.w;
  o.Complete = Complete;
  Prompt p(o);
  ASSERT_EQ(write(in.w, "hello\r\nworld\nrest", 17), 17);
  EXPECT_EQ(p.Input(), "hello");
  EXPECT_EQ(p.Input(), "world");
  // Bytes after the line stay for the next reader.
  EXPECT_EQ(in.ReadNow(), "rest");
  ASSERT_EQ(write(in.w, "\n\x1b[Alast", 8), 8);
  in.CloseWrite();
  std::vector<std::string> lines;
  // Run gets an empty line, then the final unterminated line with its escape bytes as typed, and
  // stops at end of file.
  p.Run([&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(lines, (std::vector<std::string>{"", "\x1b[Alast"}));
  EXPECT_EQ(p.Input(), std::nullopt);
  // The prefix is written once per read, six in all: two Inputs, three reads in Run and one last
  // Input; nothing else goes out to a pipe.
  EXPECT_EQ(out.ReadNow(), "> > > > > > ");
}

}  // namespace
}  // namespace prompt
