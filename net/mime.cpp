#include "net/mime.h"

#include <algorithm>
#include <optional>
#include <string>

namespace net {
namespace {

// The byte length of the white-space character at the front of `s` (the
// Unicode White_Space set in UTF-8), or 0.
std::size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  switch (b(0)) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;
    case 0xE1:  // U+1680
      return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (b(1) == 0x80) {
        const unsigned c = b(2);
        return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
      }
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
      return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// The same for the white-space character at the end of `s`.
std::size_t SpaceAtBack(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (SpaceAtFront(s.substr(s.size() - n)) == n) return n;
  return 0;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (const std::size_t n = SpaceAtFront(s)) s.remove_prefix(n);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  while (const std::size_t n = SpaceAtBack(s)) s.remove_suffix(n);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool TSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }
bool TokenChar(char c) { return c > 0x20 && c < 0x7f && !TSpecial(c); }

struct Split {
  std::string_view token, rest;
};

Split ConsumeToken(std::string_view v) {
  const auto end = std::find_if_not(v.begin(), v.end(), TokenChar);
  const std::size_t n = std::size_t(end - v.begin());
  return {v.substr(0, n), v.substr(n)};
}

struct Value {
  std::string value;
  std::string_view rest;
};

// A token or a quoted string. A failure leaves `rest` equal to `v`.
Value ConsumeValue(std::string_view v) {
  if (v.empty()) return {};
  if (v.front() != '"') {
    const Split s = ConsumeToken(v);
    return {std::string(s.token), s.rest};
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') return {std::move(out), v.substr(i + 1)};
    // Some browsers send Windows paths without escaping their backslashes
    // ("C:\dir\a.txt"): a backslash only escapes a special character.
    if (c == '\\' && i + 1 < v.size() && TSpecial(v[i + 1])) {
      out += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return {"", v};
    out += c;
  }
  return {"", v};  // no closing quote
}

struct Param {
  std::string name, value;
  std::string_view rest;
};

// "; name=value"; a failure gives an empty name and `rest` equal to `v`.
Param ConsumeParam(std::string_view v) {
  std::string_view rest = TrimLeftSpace(v);
  if (!rest.starts_with(';')) return {"", "", v};
  rest = TrimLeftSpace(rest.substr(1));
  const Split name = ConsumeToken(rest);
  if (name.token.empty()) return {"", "", v};
  rest = TrimLeftSpace(name.rest);
  if (!rest.starts_with('=')) return {"", "", v};
  rest = TrimLeftSpace(rest.substr(1));
  Value value = ConsumeValue(rest);
  if (value.value.empty() && value.rest == rest) return {"", "", v};
  return {Lower(name.token), std::move(value.value), value.rest};
}

ozk::Err CheckType(std::string_view s) {
  const Split type = ConsumeToken(s);
  if (type.token.empty()) return ozk::Error("mime: no media type");
  if (type.rest.empty()) return {};
  if (!type.rest.starts_with('/')) return ozk::Error("mime: expected slash after first token");
  const Split sub = ConsumeToken(type.rest.substr(1));
  if (sub.token.empty()) return ozk::Error("mime: expected token after slash");
  if (!sub.rest.empty()) return ozk::Error("mime: unexpected content after media subtype");
  return {};
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '%') {
      out += s[i++];
      continue;
    }
    if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0) return std::nullopt;
    out += char(Hex(s[i + 1]) << 4 | Hex(s[i + 2]));
    i += 3;
  }
  return out;
}

// charset'language'percent-encoded-text, for the charsets UTF-8 and US-ASCII.
std::optional<std::string> Decode2231(std::string_view v) {
  const std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = Lower(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return PercentUnescape(v.substr(q2 + 1));
}

}  // namespace

ozk::Err ParseMediaType(std::string_view v, MediaType& out) {
  out = {};
  const std::string_view base = v.substr(0, v.find(';'));
  std::string type = Lower(TrimSpace(base));
  if (ozk::Err err = CheckType(type)) return err;

  std::map<std::string, std::string> params;
  // Parameters with a '*' in their name, by the name before it: RFC 2231
  // pieces ("title*0", "title*1*") or encoded values ("title*").
  std::map<std::string, std::map<std::string, std::string>, std::less<>> pieces;
  v.remove_prefix(base.size());
  while (!v.empty()) {
    v = TrimLeftSpace(v);
    if (v.empty()) break;
    Param p = ConsumeParam(v);
    if (p.name.empty()) {
      if (TrimSpace(p.rest) == ";") break;  // a trailing semicolon is harmless
      out.type = std::move(type);
      return ozk::Error("mime: invalid media parameter");
    }
    auto* into = &params;
    if (const std::size_t star = p.name.find('*'); star != std::string::npos)
      into = &pieces[p.name.substr(0, star)];
    // The same parameter twice is only tolerated with the same value.
    if (const auto it = into->find(p.name); it != into->end() && it->second != p.value)
      return ozk::Error("mime: duplicate parameter name");
    (*into)[p.name] = std::move(p.value);
    v = p.rest;
  }

  for (const auto& [name, parts] : pieces) {
    if (const auto whole = parts.find(name + "*"); whole != parts.end()) {
      if (auto decoded = Decode2231(whole->second)) params[name] = std::move(*decoded);
      continue;
    }
    std::string joined;
    bool any = false;
    for (std::size_t n = 0;; ++n) {
      const std::string plain = name + "*" + std::to_string(n);
      if (const auto it = parts.find(plain); it != parts.end()) {
        any = true;
        joined += it->second;
        continue;
      }
      const auto it = parts.find(plain + "*");
      if (it == parts.end()) break;
      any = true;
      // Only the first piece names the charset; later ones are only escaped.
      if (n == 0) joined += Decode2231(it->second).value_or("");
      else joined += PercentUnescape(it->second).value_or("");
    }
    if (any) params[name] = std::move(joined);
  }
  out.type = std::move(type);
  out.params = std::move(params);
  return {};
}

MediaType ParseMediaType(std::string_view v) {
  MediaType out;
  if (ozk::Err err = ParseMediaType(v, out)) err.Throw();
  return out;
}

}  // namespace net
