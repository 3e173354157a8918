/*
 * Turns base paths of the session tree into Recording values, and recordings into JSON.
 * ParseRecordingPath checks all five components by shape and fills in date, time, login, host and
 * pid. RecordingBase strips a user's ending, the root and the "sessions/" prefix, then keeps the
 * rest only if ParseRecordingPath accepts it.
 */
#include "recs/recording.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace recs {

namespace {

// True when s is exactly n digits. With n of 0 an empty s passes, since all_of over nothing holds,
// so callers check emptiness themselves.
bool digits(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Empty parts are kept, so "a//b" gives "a", "", "b" and a doubled separator adds a component that
// the count check refuses. On the last part, at is npos and substr takes the rest.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t at = s.find(sep, from);
    parts.push_back(s.substr(from, at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

// A name the tree may hold: no separators, no "." or "..", nothing hidden.
bool plainName(std::string_view s) {
  return !s.empty() && s.front() != '.' && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

}  // namespace

nlohmann::ordered_json ToJson(const Recording& r) {
  return {{"path", r.Path},
          {"date", r.Date},
          {"time", r.Time},
          {"login", r.Login},
          {"host", r.Host},
          {"pid", r.Pid},
          {"duration", r.Duration ? nlohmann::ordered_json(*r.Duration) : nullptr},
          {"size", r.Size},
          {"archive", r.Archive.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.Archive)}};
}

std::optional<Recording> ParseRecordingPath(std::string_view rel) {
  const auto parts = split(rel, '/');
  if (parts.size() != 5) return std::nullopt;
  const auto &year = parts[0], &month = parts[1], &day = parts[2], &host = parts[3], &base = parts[4];
  if (!digits(year, 4) || !digits(month, 2) || !digits(day, 2) || !plainName(host) || !plainName(base))
    return std::nullopt;
  // HHMMSS "_" LOGIN "." PID, the login being anything up to the last ".".
  const std::size_t dot = base.rfind('.');
  // The base must be six digits, a '_' at index 6, and a last '.' after index 7, so the login
  // between them is never empty: "143005_.4711" has its dot at 7 and is refused.
  if (base.size() < 8 || base[6] != '_' || !digits(base.substr(0, 6), 6) || dot == std::string_view::npos ||
      dot <= 7)
    return std::nullopt;
  std::string_view pid = base.substr(dot + 1);
  if (const std::size_t dash = pid.find('-'); dash != std::string_view::npos) {
    if (!digits(pid.substr(dash + 1), pid.size() - dash - 1) || dash + 1 == pid.size()) return std::nullopt;
    pid = pid.substr(0, dash);
  }
  // Nine digits at most keep the value below the range of a 32-bit long, so stol cannot overflow.
  if (!digits(pid, pid.size()) || pid.empty() || pid.size() > 9) return std::nullopt;

  Recording r;
  r.Path = "sessions/" + std::string(rel);
  r.Date = std::string(year) + "-" + std::string(month) + "-" + std::string(day);
  r.Time = std::string(base.substr(0, 2)) + ":" + std::string(base.substr(2, 2)) + ":" + std::string(base.substr(4, 2));
  r.Login = std::string(base.substr(7, dot - 7));
  r.Host = std::string(host);
  r.Pid = std::stol(std::string(pid));
  return r;
}

std::optional<std::string> RecordingBase(const std::string& loggingPath, std::string_view given) {
  std::string_view p = given;
  // Only one ending is removed: "….4711.script.timing" keeps ".script", which then fails as a pid.
  for (std::string_view end : {".script", ".timing"}) {
    if (p.ends_with(end)) {
      p.remove_suffix(end.size());
      break;
    }
  }
  // The trailing slash keeps "/var/log/zelno" from matching "/var/log/zelnox/…".
  const std::string root = loggingPath.ends_with('/') ? loggingPath : loggingPath + "/";
  if (p.starts_with('/')) {
    if (!p.starts_with(root)) return std::nullopt;
    p.remove_prefix(root.size());
  }
  if (p.starts_with("sessions/")) p.remove_prefix(std::string_view("sessions/").size());
  // Every component is checked: a path of the right shape cannot leave the tree.
  if (!ParseRecordingPath(p)) return std::nullopt;
  return std::string(p);
}

}  // namespace recs
