/*
 * Turns names into a trimmed, lower-case key and splits help text into paragraphs. Segment drops
 * carriage returns, walks the text one line at a time and gathers non-blank lines into a pending
 * group. At each blank line, and at the end, it calls Close, which joins the group into one
 * paragraph without the first line's indentation.
 */
#include "vusk/internal/text.h"

namespace vusk::internal {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view TrimRight(std::string_view s) {
  const auto end = s.find_last_not_of(kSpace);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

void Close(std::vector<std::string>& lines, std::vector<std::string>& out) {
  if (lines.empty()) return;
  const std::string& head = lines.front();
  // The prefix is the first line's leading blanks. For "  first line" and "    indented" it is two
  // spaces, giving "first line\n  indented".
  const std::string prefix = head.substr(0, head.find_first_not_of(" \t\n\f"));
  std::string para;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
    if (i) para += '\n';
    para += line;
  }
  out.push_back(std::move(para));
  lines.clear();
}

}  // namespace

std::string Key(std::string_view name) {
  const auto begin = name.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  name = name.substr(begin, name.find_last_not_of(kSpace) - begin + 1);
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return key;
}

std::vector<std::string> Segment(std::string_view help) {
  std::string text;
  text.reserve(help.size());
  for (const char c : help) {
    if (c != '\r') text += c;
  }
  std::vector<std::string> out, lines;
  std::string_view rest = text;
  for (;;) {
    const auto nl = rest.find('\n');
    const std::string_view line = TrimRight(rest.substr(0, nl));
    if (line.empty()) Close(lines, out);
    else lines.emplace_back(line);
    // Breaking only after the last piece is handled keeps a final line that has no newline. An
    // empty text yields one empty line and so no paragraph.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  Close(lines, out);
  return out;
}

}  // namespace vusk::internal
