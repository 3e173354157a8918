/*
 * Formats a LogItem as text. The first line is "- ", a local timestamp and the message. One "
 * name: value" entry follows per attribute, and a "callstack" attribute is written last as a list.
 * Every write goes through Pieces, which stops at the first failed Output::Write and hands back
 * that error. Flush takes the item's shared lock before calling writeText. The copy operations
 * lock the source shared, and assignment also locks the target. HexDump renders Bytes as offset,
 * hex and character columns.
 */
#include "qel/item.h"

#include "qel/internal.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace qel {
namespace {

// Local date and time of one second, formatted once per second and thread.
struct StampCache {
  // This starting value never matches a real second, so the first call always formats.
  std::int64_t sec = INT64_MIN;
  std::string head;  // "YYYYMMDD_HHMMSS."
  std::string zone;  // "Z" or "+hhmm"
};

// Text that cleaning leaves as it is: printable ASCII without trailing blanks.
bool plain(std::string_view s) {
  // A trailing blank, or any byte outside 0x20..0x7E, sends the message through clean.
  if (!s.empty() && s.back() == ' ') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// Appends "20240131_235959.123+0800": milliseconds truncated, "Z" for UTC.
void appendStamp(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Each thread keeps its own cache, so no lock is needed and each thread reformats when the
  // second changes.
  thread_local StampCache cache;
  const auto ms = floor<milliseconds>(when.time_since_epoch()).count();
  // This is floor division, so times before the epoch still give milli in 0..999. For example, ms
  // = -1 gives sec = -1 and milli = 999.
  const std::int64_t sec = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  if (sec != cache.sec) {
    const std::time_t t = sec;
    std::tm tm{};
    localtime_r(&t, &tm);
    cache.head = ozk::Sprintf("%04d%02d%02d_%02d%02d%02d.", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
    // tm_gmtoff is in seconds east of UTC. For example, 19800 gives "+0530", and 0 gives "Z".
    const long off = tm.tm_gmtoff;
    const long a = off < 0 ? -off : off;
    cache.zone = off == 0 ? "Z" : ozk::Sprintf("%c%02d%02d", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    cache.sec = sec;
  }
  const int milli = int(ms - sec * 1000);
  const char digits[3] = {char('0' + milli / 100), char('0' + milli / 10 % 10), char('0' + milli % 10)};
  out += cache.head;
  out.append(digits, 3);
  out += cache.zone;
}

// The record's call stack entries, whatever kind the attribute holds.
Lines stackEntries(const Value& v) {
  // A Ref is rendered and examined again. Kinds other than text, lines, bytes and Ref give no
  // entries, and then no callstack block is written.
  return std::visit(
      [](const auto& x) -> Lines {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return {x};
        else if constexpr (std::is_same_v<T, Lines>) return x;
        else if constexpr (std::is_same_v<T, Bytes>) return {detail::hexDigits(x)};
        else if constexpr (std::is_same_v<T, Ref>) return stackEntries(x.Render());
        else return {};
      },
      v);
}

// Writes pieces until one fails; `err` keeps that failure.
class Pieces {
 public:
  explicit Pieces(Output& out) : out_(out) {}
  Pieces& operator<<(std::string_view s) {
    // Once a write has failed, later pieces are dropped, so the output can end partway through a
    // line.
    if (!err_) err_ = out_.Write(s);
    return *this;
  }
  const ozk::Err& err() const { return err_; }

 private:
  Output& out_;
  ozk::Err err_;
};

void writeLines(Pieces& p, const Lines& lines, std::string_view indent) {
  // A "|" ends the "name: " line. Each line then follows on its own, behind the indent.
  p << "|\n";
  for (const auto& l : lines) p << indent << l << "\n";
}

void writeValue(Pieces& p, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          p << x << "\n";
        } else if constexpr (std::is_same_v<T, Lines>) {
          writeLines(p, x, "    ");
        } else if constexpr (std::is_same_v<T, Bytes>) {
          writeLines(p, strs(HexDump(x)), "    ");
        } else if constexpr (std::is_same_v<T, Ref>) {
          writeValue(p, x.Render());
        } else {
          // Other value kinds are written as an empty value.
          p << "\n";
        }
      },
      v);
}

}  // namespace

// The mutex is not copied; only the source's lock is taken while its fields are read.
LogItem::LogItem(const LogItem& o) {
  std::shared_lock lock(o.mu);
  When = o.When;
  Attr = o.Attr;
  Mesg = o.Mesg;
}

LogItem& LogItem::operator=(const LogItem& o) {
  // Without this check, the same mutex would be locked exclusively and then shared, and the call
  // would block on itself.
  if (this == &o) return *this;
  std::scoped_lock lock(mu);
  std::shared_lock other(o.mu);
  When = o.When;
  Attr = o.Attr;
  Mesg = o.Mesg;
  return *this;
}

ozk::Err LogItem::Flush(Output& out) const {
  std::shared_lock lock(mu);
  return writeText(*this, out);
}

ozk::Err writeText(const LogItem& item, Output& out) {
  Pieces p(out);
  // The buffer is reused per thread to avoid allocating on every record.
  thread_local std::string head;
  head.assign("- ");
  appendStamp(head, item.When);
  head += ": ";
  p << head;

  if (plain(item.Mesg)) {
    p << item.Mesg << "\n";
  } else if (const std::string mesg = clean(item.Mesg); mesg.find('\n') == std::string::npos) {
    p << mesg << "\n";
  } else {
    writeLines(p, strs(mesg), "  ");
  }

  const Value* stack = nullptr;
  for (const auto& [name, value] : item.Attr) {
    // If several attributes carry this name, the last one is kept.
    if (name == "callstack") {
      stack = &value;
      continue;
    }
    p << "  " << name << ": ";
    writeValue(p, value);
  }
  if (stack != nullptr) {
    const Lines entries = stackEntries(*stack);
    if (!entries.empty()) {
      p << "  callstack:\n";
      for (const auto& e : entries) p << "  - " << e << "\n";
    }
  }
  return p.err();
}

std::string LogItem::Text() const {
  std::string text;
  BufferOutput out(text);
  (void)Flush(out);
  return text;
}

std::string HexDump(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // A full line is 79 bytes: 10 for the offset and its gap, 49 for the hex bytes with the middle
  // space, then 1 space, 18 for the bar-enclosed characters, and the newline.
  out.reserve((b.size() + 15) / 16 * 79);
  for (std::size_t off = 0; off < b.size(); off += 16) {
    char line[80];
    std::snprintf(line, sizeof line, "%08zx  ", off);
    std::string text = line;
    std::string chars = "|";
    for (std::size_t i = 0; i < 16; ++i) {
      if (off + i < b.size()) {
        const auto c = b[off + i];
        text += kHex[c >> 4];
        text += kHex[c & 15];
        text += ' ';
        chars += (c >= 0x20 && c < 0x7F) ? char(c) : '.';
      } else {
        // Padding keeps the character column aligned on a short last line.
        text += "   ";
      }
      if (i == 7) text += ' ';
    }
    out += text;
    out += ' ';
    out += chars;
    out += "|\n";
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace qel
