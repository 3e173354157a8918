/*
 * Percent-escapes and unescapes URL text in two modes, query component and path segment. The modes
 * differ in which reserved characters stay and in what a blank becomes. Values keeps a sorted map
 * from names to value lists. ParseQuery fills it through Unescape, and Encode writes it back
 * through QueryEscape, so the two round-trip. HostPart and HtmlEscape stand on their own.
 */
#include "net/url.h"

#include <utility>

#include "ozk/format.h"

namespace net {
namespace {

enum class Mode { kQueryComponent, kPathSegment };

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Example: ':' stays in a path segment but is escaped in a query. ' ' falls to the default and is
// escaped in both modes; Escape then turns it into '+' only for a query.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // Reserved characters: a path segment keeps those that do not
      // delimit segments or the query.
      if (mode == Mode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      // The byte becomes two uppercase hex digits, from its high and its low four bits: 0xE2 gives
      // "%E2".
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes `s` into `out`; a malformed escape gives the error naming up to
// three bytes from the '%' on.
ozk::Err Unescape(std::string_view s, Mode mode, std::string& out) {
  // out is cleared first, so ParseQuery can reuse one string for every key and value.
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      // Two characters must follow the '%'. For "%4", i + 2 is 2, which is not below the size 2,
      // so it fails. The error quotes at most three bytes, here "%4".
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0)
        return ozk::Errorf("invalid URL escape %q", s.substr(i, 3));
      // Example: "%3C" gives 3 << 4 | 12 = 60, which is '<'.
      out += static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
      i += 3;
    } else {
      // '+' becomes a blank only in query mode; a path keeps it.
      out += c == '+' && mode == Mode::kQueryComponent ? ' ' : c;
      ++i;
    }
  }
  return {};
}

}  // namespace

std::string Values::Get(std::string_view name) const {
  const auto it = map_.find(name);
  // Returns "" both for an absent name and for a name whose list is empty.
  return it == map_.end() || it->second.empty() ? std::string() : it->second.front();
}

bool Values::Has(std::string_view name) const { return map_.find(name) != map_.end(); }

const std::vector<std::string>& Values::All(std::string_view name) const {
  // A function-local static, so the reference returned for absent names stays valid for the
  // program's life.
  static const std::vector<std::string> kNone;
  const auto it = map_.find(name);
  return it == map_.end() ? kNone : it->second;
}

void Values::Add(std::string name, std::string value) {
  auto it = map_.find(name);
  // The name is moved into the map only when it is new.
  if (it == map_.end()) it = map_.emplace(std::move(name), std::vector<std::string>()).first;
  it->second.push_back(std::move(value));
}

void Values::Set(std::string name, std::string value) {
  // operator[] creates the entry when it is absent; any earlier values are dropped.
  auto& values = map_[std::move(name)];
  values.clear();
  values.push_back(std::move(value));
}

void Values::Del(std::string_view name) {
  if (const auto it = map_.find(name); it != map_.end()) map_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [name, values] : map_) {
    // Each name is escaped once for all of its values. A name with an empty list writes nothing.
    const std::string key = QueryEscape(name);
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  if (Unescape(s, Mode::kQueryComponent, out)) return std::nullopt;
  return out;
}

std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  if (Unescape(s, Mode::kPathSegment, out)) return std::nullopt;
  return out;
}

ozk::Err ParseQuery(std::string_view query, Values& out) {
  ozk::Err err;
  std::string key, value;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Example: "a=1&b" gives the pair "a=1" and the rest "b". The last pair has no '&', so the
    // rest becomes empty and the loop ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      // This error replaces any earlier one, escape failures included. The pair is dropped and
      // parsing goes on.
      err = ozk::Error("invalid semicolon separator in query");
      continue;
    }
    // Empty pairs, such as those in "&&", are skipped without error.
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view raw_key = pair.substr(0, eq);
    // Only the first '=' splits: "==c" gives the key "" and the value "=c". A pair without '='
    // gets the value "".
    const std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    ozk::Err bad = Unescape(raw_key, Mode::kQueryComponent, key);
    if (!bad) bad = Unescape(raw_value, Mode::kQueryComponent, value);
    if (bad) {
      // Only the first escape failure is kept; later ones just drop their pair.
      if (!err) err = bad;
      continue;
    }
    // Values are appended to whatever out already holds.
    out.Add(key, value);
  }
  return err;
}

std::string_view HostPart(std::string_view hp) {
  if (hp.starts_with('[')) {
    const std::size_t end = hp.find(']');
    // "[::1]:80" has ']' at 4 followed by ':', giving "::1". "[::1]x" fails this test and is
    // returned whole.
    if (end != std::string_view::npos && (end + 1 == hp.size() || hp[end + 1] == ':')) return hp.substr(1, end - 1);
    return hp;
  }
  const std::size_t colon = hp.find(':');
  // Two colons without brackets: a bare IPv6 address.
  if (colon == std::string_view::npos || hp.find(':', colon + 1) != std::string_view::npos) return hp;
  return hp.substr(0, colon);
}

}  // namespace net
