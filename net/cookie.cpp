/*
 * Builds Set-Cookie header values from a Cookie and parses Cookie request headers into name and
 * value pairs. Helpers in the anonymous namespace check token names, filter value and path bytes,
 * accept a domain as a host name or IPv4 address, and format expiry times as HTTP dates. String()
 * drops or strips whatever they reject rather than failing. ReadCookies skips any whole pair whose
 * name or value fails the same ValidName and ValidValueByte checks, so a value that String()
 * writes reads back the same.
 */
#include "net/cookie.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

namespace net {
namespace {

// Name bytes are ASCII letters, digits and the listed punctuation; '=', ';', blanks, control bytes
// and bytes above 0x7f all fail.
bool TokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return TokenChar(c); });
}

// A value byte is printable ASCII (0x20 to 0x7e) other than a double quote, ';' and a backslash,
// so blanks and commas pass and String() then quotes the value; a path only has to avoid ';'.
bool ValidValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }
bool ValidPathByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != ';'; }

// Blanks, tabs and line ends around header text.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // All-blank input already returned empty, so the last non-blank index exists: "  a b " gives
  // b=2, last=4, length 3, "a b".
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

template <class Valid>
std::string KeepValid(std::string_view s, Valid valid) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s)
    if (valid(static_cast<unsigned char>(c))) out += c;
  return out;
}

// A host name of letters, digits, dashes and dots (a leading dot allowed),
// with at least one letter; labels of 1 to 63 bytes.
bool DomainName(std::string_view s) {
  // The 255-byte limit counts a leading dot, which is removed just after.
  if (s.empty() || s.size() > 255) return false;
  if (s.front() == '.') s.remove_prefix(1);
  // Starting as if after a dot makes a leading dash or a second leading dot fail the same checks
  // as after any dot, so "-a.b" fails at its first byte.
  char last = '.';
  bool letter = false;
  std::size_t label = 0;
  for (const char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
      ++label;
    } else if (c >= '0' && c <= '9') {
      ++label;
    } else if (c == '-') {
      if (last == '.') return false;
      ++label;
    } else if (c == '.') {
      if (last == '.' || last == '-' || label == 0 || label > 63) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no dot after it, so its length and a trailing dash are checked here;
  // all-digit names such as "123" fail for want of a letter.
  return last != '-' && label <= 63 && letter;
}

bool IPv4(std::string_view s) {
  // inet_pton needs a NUL-terminated string, hence the copy; with AF_INET it returns 1 only for
  // dotted-quad text, so "::1" fails.
  const std::string text(s);
  in_addr addr;
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor rounds toward the past: 1 ms before the epoch becomes -1 s, the last second of 31 Dec
  // 1969.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss hms(secs - day);
  char buf[64];
  // c_encoding gives 0 for Sunday, matching kDays; months count from 1, hence the -1.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday(day).c_encoding()],
                unsigned(ymd.day()), kMonths[unsigned(ymd.month()) - 1], int(ymd.year()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  return buf;
}

}  // namespace

std::string Cookie::String() const {
  // An invalid name makes the whole header unusable, so nothing is written rather than a partial
  // cookie.
  if (!ValidName(name)) return "";
  std::string out = name;
  out += '=';
  const std::string v = KeepValid(value, ValidValueByte);
  // An empty value is never quoted, so a value read as y="" is written as y=.
  if (!v.empty() && (quoted || v.find_first_of(" ,") != std::string::npos)) {
    out += '"';
    out += v;
    out += '"';
  } else {
    out += v;
  }
  if (!path.empty()) {
    out += "; Path=";
    out += KeepValid(path, ValidPathByte);
  }
  // An unusable domain is dropped, which makes the cookie host-only.
  if (!domain.empty() && (DomainName(domain) || IPv4(domain))) {
    out += "; Domain=";
    // A leading dot passes DomainName but is not written: ".example.com" gives Domain=example.com.
    out += domain.front() == '.' ? domain.substr(1) : domain;
  }
  if (expires) {
    out += "; Expires=";
    out += HttpDate(*expires);
  }
  if (max_age > 0) {
    out += "; Max-Age=";
    out += std::to_string(max_age);
  } else if (max_age < 0) {
    out += "; Max-Age=0";
  }
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (same_site) {
    case SameSite::Default: break;
    case SameSite::None: out += "; SameSite=None"; break;
    case SameSite::Lax: out += "; SameSite=Lax"; break;
    case SameSite::Strict: out += "; SameSite=Strict"; break;
  }
  return out;
}

std::vector<Cookie> ReadCookies(const Headers& h, std::string_view filter) {
  std::vector<Cookie> out;
  for (const std::string_view field : h.Values("Cookie")) {
    std::string_view line = Trim(field);
    while (!line.empty()) {
      const std::size_t semi = line.find(';');
      const std::string_view part = Trim(line.substr(0, semi));
      // Advancing before the empty-part check lets input like "; ;;" move on instead of looping
      // forever.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      const std::size_t eq = part.find('=');
      const std::string_view name = Trim(part.substr(0, eq));
      // Only the name is trimmed, so "\t n \t= v" gives the name n; a part without '=' gives an
      // empty value.
      if (!ValidName(name) || (!filter.empty() && filter != name)) continue;
      // The value is not trimmed: "n= v" keeps its leading blank, and a blank before a quote keeps
      // that quote, which then fails the byte check.
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      bool quoted = false;
      // Requiring at least two bytes stops a lone quote from counting as both ends; a pair of
      // quotes becomes an empty quoted value.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
        quoted = true;
      }
      // A value with any disallowed byte is dropped whole, unlike String(), which filters bytes
      // out.
      if (!std::all_of(value.begin(), value.end(), [](char c) { return ValidValueByte(c); })) continue;
      Cookie c;
      c.name = name;
      c.value = value;
      c.quoted = quoted;
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace net
