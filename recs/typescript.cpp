/*
 * Reads the first line and finds the closing line of the terminal output file `script` writes.
 * ParseTypescriptHead takes the file's first bytes and pulls the terminal size from the last
 * COLUMNS= and LINES= attributes and the start time from the timestamp. FindTypescriptEnd takes
 * the file's last bytes and looks for the "Script done on" line.
 */
#include "recs/typescript.h"

#include <charconv>
#include <ctime>
#include <string>

namespace recs {

namespace {

constexpr std::string_view kStarted = "Script started on ";
constexpr std::string_view kDone = "\nScript done on ";

template <class T>
bool number(std::string_view s, T& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The value of NAME="..." in the line, read from its end: the command's own
// text comes first and could hold anything.
int sizeField(std::string_view line, std::string_view name) {
  // The leading space keeps e.g. XCOLUMNS="..." from matching COLUMNS.
  const std::string key = " " + std::string(name) + "=\"";
  const std::size_t at = line.rfind(key);
  if (at == std::string_view::npos) return 0;
  const std::string_view rest = line.substr(at + key.size());
  int value = 0;
  // Anything outside 1 to 9999, or not purely digits, gives 0, e.g. COLUMNS="0" or "120x".
  return number(rest.substr(0, rest.find('"')), value) && value > 0 && value < 10000 ? value : 0;
}

// "2026-09-07 14:30:05+08:00" (or +0800) as Unix time.
std::optional<std::int64_t> startTime(std::string_view s) {
  // 24 is 19 bytes of date and time plus a sign and four zone digits, as in "+0800"; this also
  // makes zone[0] below readable.
  if (s.size() < 24) return std::nullopt;
  std::tm tm{};
  const std::string text(s.substr(0, 19));
  const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  std::string_view zone = s.substr(19);
  const int sign = zone[0] == '+' ? 1 : zone[0] == '-' ? -1 : 0;
  int hours = 0, minutes = 0;
  if (sign == 0 || !number(zone.substr(1, 2), hours)) return std::nullopt;
  zone.remove_prefix(3);
  if (zone.starts_with(':')) zone.remove_prefix(1);
  if (!number(zone.substr(0, 2), minutes)) return std::nullopt;
  // timegm reads the fields as UTC, so the offset is taken off: 14:30:05+08:00 gives 06:30:05 UTC.
  // The sign applies to the minutes as well.
  return std::int64_t(::timegm(&tm)) - sign * (hours * 3600 + minutes * 60);
}

}  // namespace

TypescriptHead ParseTypescriptHead(std::string_view first) {
  TypescriptHead head;
  // The newline must fall within the first kMaxHeadLength bytes, else the head is treated as
  // missing.
  const std::size_t nl = first.substr(0, kMaxHeadLength).find('\n');
  if (!first.starts_with(kStarted) || nl == std::string_view::npos) return head;
  const std::string_view line = first.substr(0, nl);
  // Length counts the newline, so the output begins at first[Length].
  head.Length = nl + 1;
  head.Columns = sizeField(line, "COLUMNS");
  head.Lines = sizeField(line, "LINES");
  head.Started = startTime(line.substr(kStarted.size()));
  return head;
}

std::size_t FindTypescriptEnd(std::string_view tail) {
  const std::size_t at = tail.rfind(kDone);
  if (at == std::string_view::npos) return std::string_view::npos;
  // The closing line is the file's last.
  const std::string_view rest = tail.substr(at + 1);
  const std::size_t nl = rest.find('\n');
  // The result is the newline before "Script done", so the output ends just before it. Accepted
  // only when no line follows, or just a final newline; text after it gives npos.
  return nl == std::string_view::npos || nl + 1 == rest.size() ? at : std::string_view::npos;
}

}  // namespace recs
