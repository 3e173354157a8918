/*
 * Implements printf-style formatting with Go-like verbs. VFormat scans the format, reads each
 * directive's flags, width, precision and explicit "[k]" argument indexes, and passes each
 * argument to AppendArg. AppendArg picks a renderer from the argument's kind and the verb. Helpers
 * build the body text for integers, floats, strings, bytes, runes and durations, and PadBody
 * applies the width and the minus and zero flags. Problems are never raised: they appear inline as
 * "%!verb(...)" markers, and Custom arguments render themselves through their own render function.
 */
#include "ozk/format.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ozk {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so widths are measured in
// runes: a two-byte rune counts once.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A negative width means none was given, and a body already as wide as the width is never cut.
// Example: width 5 and body "-42" give a fill of 2, which yields "-0042" with the zero flag, "-42
// " with minus, and "  -42" otherwise. Callers pass zero_ok false where zero padding must not
// apply.
void PadBody(std::string& out, const FmtSpec& spec, std::string_view body, bool zero_ok) {
  const auto len = RuneCount(body);
  if (spec.width < 0 || len >= std::size_t(spec.width)) {
    out += body;
    return;
  }
  const std::size_t fill = std::size_t(spec.width) - len;
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && zero_ok) {
    // Zeros go after a sign.
    std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

void AppendUtf8(std::string& out, std::uint32_t r) {
  // Values past U+10FFFF and UTF-16 surrogates are written as U+FFFD. Example: 0xE9 falls in the
  // two-byte range, giving 0xC3 (0xC0|3) and then 0xA9 (0x80|0x29).
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or
// (0xFFFD, 1) for an invalid byte.
std::pair<std::uint32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) return {c0, 1};
  // Bytes 0x80–0xC1 (stray continuation bytes and overlong two-byte leads) and sequences that
  // would run past the end are rejected as a single invalid byte.
  std::size_t n = c0 >= 0xF0 && c0 < 0xF5 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC2 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  // 0x7F >> n keeps only the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three and
  // 0x07 for four.
  std::uint32_t r = c0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (c & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, encoded surrogates and values above U+10FFFF.
  // Two-byte overlongs were already excluded by the 0xC2 lower bound.
  if ((n == 3 && (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF))) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)))
    return {0xFFFD, 1};
  return {r, n};
}

void AppendQuotedRune(std::string& out, std::uint32_t r, char quote) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
  }
  if (r == std::uint32_t(quote)) {
    out += '\\';
    out += quote;
  } else if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    out += kLowerHex[r >> 4];
    out += kLowerHex[r & 15];
  } else if (r >= 0x80 && r < 0xA0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(r));
    out += buf;
  } else {
    AppendUtf8(out, r);
  }
}

// Digits of the magnitude are inserted at the front, most significant last. A precision pads with
// leading zeros, and precision 0 with value 0 gives no digits at all. Example: -255 with %#x gives
// "ff", then "0xff", then "-0xff", because the sign goes outside the prefix.
std::string IntegerText(const FmtSpec& spec, bool negative, std::uint64_t mag, int base, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  std::string body;
  if (mag == 0) body = "0";
  while (mag) {
    body.insert(body.begin(), digits[mag % unsigned(base)]);
    mag /= unsigned(base);
  }
  if (spec.precision >= 0) {
    if (spec.precision == 0 && body == "0") body.clear();
    if (body.size() < std::size_t(spec.precision)) body.insert(0, std::size_t(spec.precision) - body.size(), '0');
  }
  if (spec.sharp) {
    if (base == 16) body.insert(0, upper ? "0X" : "0x");
    else if (base == 8 && (body.empty() || body[0] != '0')) body.insert(0, "0");
    else if (base == 2) body.insert(0, "0b");
  }
  if (negative) body.insert(0, "-");
  else if (spec.plus) body.insert(0, "+");
  else if (spec.space) body.insert(0, " ");
  return body;
}

// Each byte becomes two hex digits, and a precision limits how many bytes are used. With the space
// flag the bytes are separated and each one gets its own "0x" under "#"; without it only the first
// does. Example: "ab" with "% #x" gives "0x61 0x62".
void AppendHexString(std::string& out, const FmtSpec& spec, std::string_view s, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  std::size_t n = s.size();
  if (spec.precision >= 0 && std::size_t(spec.precision) < n) n = std::size_t(spec.precision);
  std::string body;
  body.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    if (spec.space && i > 0) body += ' ';
    if (spec.sharp && (spec.space || i == 0)) body += upper ? "0X" : "0x";
    const auto c = static_cast<unsigned char>(s[i]);
    body += digits[c >> 4];
    body += digits[c & 15];
  }
  PadBody(out, spec, body, false);
}

void AppendString(std::string& out, const FmtSpec& spec, std::string_view s) {
  if (spec.precision >= 0) {
    // Precision counts runes.
    std::size_t i = 0;
    // Truncation steps by DecodeRune lengths, so it never splits a valid rune; each invalid byte
    // counts as one rune.
    for (int n = 0; i < s.size() && n < spec.precision; ++n) i += DecodeRune(s, i).second;
    s = s.substr(0, i);
  }
  PadBody(out, spec, s, true);
}

// NaN and infinities skip the precision and the sign flags below; only the space flag changes
// "+Inf" into " Inf". Without a precision, %v, %g and %G use the shortest round-trip digits.
// Otherwise snprintf formats with a default precision of 6, and %v is treated as %g.
std::string FloatText(const FmtSpec& spec, double v, int bits) {
  std::string body;
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    body = v > 0 ? "+Inf" : "-Inf";
  } else {
    char verb = spec.verb;
    if ((verb == 'v' || verb == 'g' || verb == 'G') && spec.precision < 0) {
      body = ShortestFloat(v, bits);
      if (verb == 'G')
        for (auto& c : body) c = char(std::toupper(static_cast<unsigned char>(c)));
    } else {
      if (verb == 'v') verb = 'g';
      // The verb is always one of v e E f F g G here, because AppendArg sends only those to
      // FloatText.
      const char cfmt[] = {'%', '.', '*', verb, 0};
      const int prec = spec.precision < 0 ? 6 : spec.precision;
      char buf[512];
      const int n = std::snprintf(buf, sizeof buf, cfmt, prec, v);
      if (n >= 0 && std::size_t(n) < sizeof buf) {
        body.assign(buf, std::size_t(n));
      } else {
        // Output longer than 511 bytes (for example %f of 1e300) is formatted again into a string
        // sized from the length the first call reported.
        std::string big(std::size_t(n) + 1, '\0');
        std::snprintf(big.data(), big.size(), cfmt, prec, v);
        big.resize(std::size_t(n));
        body = std::move(big);
      }
    }
    // A "+" or space flag is added only when the text has no minus sign of its own.
    if (body[0] != '-') {
      if (spec.plus) body.insert(0, "+");
      else if (spec.space) body.insert(0, " ");
    }
    return body;
  }
  if (body == "+Inf" && !spec.plus) body = spec.space ? " Inf" : "+Inf";
  return body;
}

// Writes "%!verb(type=value)", with the value rendered by a default %v, or "%!verb(<nil>)" for a
// nil argument.
void BadVerb(std::string& out, const FmtSpec& spec, const FmtArg& arg) {
  out += "%!";
  out += spec.verb;
  out += '(';
  if (arg.kind == FmtArg::Kind::Nil) {
    out += "<nil>";
  } else {
    out += arg.type;
    out += '=';
    AppendArg(out, FmtSpec{}, arg);
  }
  out += ')';
}

void AppendInteger(std::string& out, const FmtSpec& spec, const FmtArg& arg) {
  const bool neg = arg.kind == FmtArg::Kind::Int && arg.v.i < 0;
  // The magnitude is negated in unsigned arithmetic so INT64_MIN works: 0 - uint64(-2^63) is 2^63.
  const std::uint64_t mag =
      arg.kind == FmtArg::Kind::Int ? (neg ? 0 - std::uint64_t(arg.v.i) : std::uint64_t(arg.v.i)) : arg.v.u;
  switch (spec.verb) {
    case 'v':
    case 'd':
      // Zero padding is allowed only when no precision is given, because a precision already sets
      // the digit count.
      PadBody(out, spec, IntegerText(spec, neg, mag, 10, false), spec.precision < 0);
      return;
    case 'x':
    case 'X':
      PadBody(out, spec, IntegerText(spec, neg, mag, 16, spec.verb == 'X'), spec.precision < 0);
      return;
    case 'o':
      PadBody(out, spec, IntegerText(spec, neg, mag, 8, false), spec.precision < 0);
      return;
    case 'b':
      PadBody(out, spec, IntegerText(spec, neg, mag, 2, false), spec.precision < 0);
      return;
    case 'c': {
      std::string body;
      // Clamping to 0x110000 before the 32-bit cast lets AppendUtf8 turn huge values into U+FFFD.
      // Without it, 0x100000041 would wrap to 'A'.
      AppendUtf8(body, neg ? 0xFFFD : std::uint32_t(std::min<std::uint64_t>(mag, 0x110000)));
      PadBody(out, spec, body, false);
      return;
    }
    case 'q': {
      std::string body = "'";
      AppendQuotedRune(body, neg ? 0xFFFD : std::uint32_t(std::min<std::uint64_t>(mag, 0x110000)), '\'');
      body += '\'';
      PadBody(out, spec, body, false);
      return;
    }
    case 'U': {
      char buf[32];
      // The sign is dropped, and at least four upper-case hex digits are printed: 65 becomes
      // "U+0041".
      std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(mag));
      PadBody(out, spec, buf, false);
      return;
    }
    default:
      BadVerb(out, spec, arg);
  }
}

}  // namespace

// Never zero-pads.
void FmtArg::Pad(std::string& out, const FmtSpec& spec, std::string_view body) { PadBody(out, spec, body, false); }

// v.i holds a nanosecond count. %v and %s print text such as "1m30s" and %q quotes it. Any other
// verb formats the count as an integer, and the original type text is kept for BadVerb markers.
void FmtArg::RenderDuration(std::string& out, const FmtSpec& spec, const FmtArg& self) {
  switch (spec.verb) {
    case 'v':
    case 's':
      PadBody(out, spec, DurationString(std::chrono::nanoseconds(self.v.i)), false);
      return;
    case 'q':
      PadBody(out, spec, Quote(DurationString(std::chrono::nanoseconds(self.v.i))), false);
      return;
    default: {
      FmtArg n(std::int64_t{self.v.i});
      n.type = self.type;
      AppendInteger(out, spec, n);
    }
  }
}

std::string DemangledName(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  // Falls back to the raw mangled name when demangling fails.
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

void AppendArg(std::string& out, const FmtSpec& spec, const FmtArg& arg) {
  using K = FmtArg::Kind;
  // %T and %p are handled before the switch on kind, so %T works for every argument.
  if (spec.verb == 'T') {
    PadBody(out, spec, arg.type, false);
    return;
  }
  if (spec.verb == 'p') {
    if (arg.kind != K::Pointer) return BadVerb(out, spec, arg);
    FmtSpec hex = spec;
    hex.verb = 'x';
    // "#" is inverted, so plain %p prints "0x1000" and %#p prints "1000".
    hex.sharp = !spec.sharp;
    PadBody(out, spec, IntegerText(hex, false, reinterpret_cast<std::uintptr_t>(arg.v.p), 16, false), false);
    return;
  }
  switch (arg.kind) {
    case K::Nil:
      // A nil argument is accepted only by v, s and w.
      if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'w') return PadBody(out, spec, "<nil>", false);
      return BadVerb(out, spec, arg);
    case K::Bool:
      if (spec.verb == 'v' || spec.verb == 't') return PadBody(out, spec, arg.v.b ? "true" : "false", false);
      return BadVerb(out, spec, arg);
    case K::Int:
    case K::Uint:
      return AppendInteger(out, spec, arg);
    case K::Float:
      switch (spec.verb) {
        case 'v': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
          return PadBody(out, spec, FloatText(spec, arg.v.f, arg.bits), true);
        default:
          return BadVerb(out, spec, arg);
      }
    case K::String:
    case K::Error:
      switch (spec.verb) {
        case 'v': case 's': case 'w':
          return AppendString(out, spec, arg.s);
        case 'q':
          return PadBody(out, spec, Quote(arg.s), false);
        case 'x': case 'X':
          return AppendHexString(out, spec, arg.s, spec.verb == 'X');
        default:
          return BadVerb(out, spec, arg);
      }
    case K::Bytes:
      switch (spec.verb) {
        case 's':
          return AppendString(out, spec, arg.s);
        case 'q':
          return PadBody(out, spec, Quote(arg.s), false);
        case 'x': case 'X':
          return AppendHexString(out, spec, arg.s, spec.verb == 'X');
        // Under %v and %d, bytes print as a decimal list: "hi" becomes "[104 105]".
        case 'v': case 'd': {
          std::string body = "[";
          for (std::size_t i = 0; i < arg.s.size(); ++i) {
            if (i) body += ' ';
            body += std::to_string(static_cast<unsigned char>(arg.s[i]));
          }
          body += ']';
          return PadBody(out, spec, body, false);
        }
        default:
          return BadVerb(out, spec, arg);
      }
    case K::Pointer: {
      if (spec.verb != 'v') return BadVerb(out, spec, arg);
      FmtSpec hex{};
      hex.sharp = true;
      return PadBody(out, spec, IntegerText(hex, false, reinterpret_cast<std::uintptr_t>(arg.v.p), 16, false), false);
    }
    case K::Custom:
      return arg.render(out, spec, arg);
  }
}

// Literal text is copied up to each '%'. A directive is read in this order: flags, an optional
// "[k]", a width or '*', an optional ".precision" or ".*", another optional "[k]", then the verb.
// `next` is the argument the next verb or '*' takes. A "[k]" moves it to k-1 (indexes are
// 1-based), and each '*' consumes an argument. Example: "%[2]d %[1]d" with 1 and 2 gives "2 1".
std::string VFormat(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;  // the argument the next verb takes
  bool reordered = false;
  const std::size_t n = format.size();

  // Parses "[k]" at format[i]; on success moves i past it and sets next.
  auto index = [&](std::size_t& i, bool& bad) {
    if (i >= n || format[i] != '[') return;
    reordered = true;
    // A missing ']' marks the directive bad and consumes the rest of the format.
    const auto close = format.find(']', i);
    if (close == std::string_view::npos) {
      bad = true;
      i = n;
      return;
    }
    int k = 0;
    const auto* first = format.data() + i + 1;
    const auto* last = format.data() + close;
    const auto res = std::from_chars(first, last, k);
    // k must parse completely and lie in 1..args.size(). A bad index does not stop parsing; the
    // verb then prints "(BADINDEX)".
    if (res.ec != std::errc() || res.ptr != last || k < 1 || std::size_t(k) > args.size()) bad = true;
    else next = std::size_t(k - 1);
    i = close + 1;
  };
  auto number = [&](std::size_t& i) {
    // Returns -1 when there are no digits. Capping at 1000000 keeps the int from overflowing on
    // long digit runs.
    int v = -1;
    while (i < n && format[i] >= '0' && format[i] <= '9') {
      v = (v < 0 ? 0 : v) * 10 + (format[i] - '0');
      if (v > 1000000) v = 1000000;
      ++i;
    }
    return v;
  };

  for (std::size_t i = 0; i < n;) {
    const auto pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, pct - i);
    i = pct + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec spec;
    for (; i < n; ++i) {
      const char c = format[i];
      // '-' overrides '0' whichever comes first.
      if (c == '-') spec.minus = true, spec.zero = false;
      else if (c == '+') spec.plus = true;
      else if (c == '#') spec.sharp = true;
      else if (c == ' ') spec.space = true;
      else if (c == '0') spec.zero = !spec.minus;
      else break;
    }
    bool bad = false;
    index(i, bad);
    if (i < n && format[i] == '*') {
      ++i;
      // A negative '*' width left-justifies with its absolute value. A non-integer argument writes
      // BADWIDTH but is still consumed, so the arguments that follow stay aligned.
      if (next < args.size() && (args[next].kind == FmtArg::Kind::Int || args[next].kind == FmtArg::Kind::Uint)) {
        const auto w = args[next].kind == FmtArg::Kind::Int ? args[next].v.i : std::int64_t(args[next].v.u);
        spec.width = int(std::min<std::int64_t>(std::abs(w), 1000000));
        if (w < 0) spec.minus = true, spec.zero = false;
      } else {
        out += "%!(BADWIDTH)";
      }
      ++next;
    } else {
      spec.width = number(i);
    }
    if (i < n && format[i] == '.') {
      ++i;
      index(i, bad);
      if (i < n && format[i] == '*') {
        ++i;
        if (next < args.size() && (args[next].kind == FmtArg::Kind::Int || args[next].kind == FmtArg::Kind::Uint)) {
          const auto p = args[next].kind == FmtArg::Kind::Int ? args[next].v.i : std::int64_t(args[next].v.u);
          // A negative '*' precision counts as no precision.
          spec.precision = p < 0 ? -1 : int(std::min<std::int64_t>(p, 1000000));
        } else {
          out += "%!(BADPREC)";
        }
        ++next;
      } else {
        spec.precision = number(i);
        // A '.' without digits, as in "%.f", means precision 0.
        if (spec.precision < 0) spec.precision = 0;
      }
    }
    index(i, bad);
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one rune; only ASCII verbs mean anything.
    const auto [verb_rune, verb_len] = DecodeRune(format, i);
    i += verb_len;
    spec.verb = verb_rune < 0x80 ? char(verb_rune) : '?';
    // "%%" takes no argument, even with flags or a width before it.
    if (verb_rune == '%') {
      out += '%';
      continue;
    }
    if (bad) {
      out += "%!";
      AppendUtf8(out, verb_rune);
      out += "(BADINDEX)";
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      AppendUtf8(out, verb_rune);
      out += "(MISSING)";
      continue;
    }
    AppendArg(out, spec, args[next++]);
  }

  // Unused arguments are listed as "%!(EXTRA type=value, ...)" only when no explicit index
  // appeared, since reordering can legitimately skip arguments.
  if (!reordered && next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].type;
      out += '=';
      AppendArg(out, FmtSpec{}, args[k]);
    }
    out += ')';
  }
  return out;
}

// Below one second, the text uses a single unit (ns, micro, ms); from one second up it uses h, m
// and s with fractional seconds. Example: 90500000000 ns gives ".5s" and leaves 90 whole seconds,
// which becomes "30.5s" and then "1m30.5s". Example: 1500000 ns gives "1.5ms".
std::string DurationString(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  std::uint64_t u = neg ? 0 - std::uint64_t(ns) : std::uint64_t(ns);

  // Appends the fraction u/10^prec with trailing zeros trimmed; u keeps the
  // integer part.
  auto frac = [&](std::string& tail, int prec) {
    // Consumes the lowest prec digits from least significant upward, dropping trailing zeros until
    // the first non-zero digit.
    std::string digits;
    bool print = false;
    for (int k = 0; k < prec; ++k) {
      const auto digit = u % 10;
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), char('0' + digit));
      u /= 10;
    }
    if (print) tail.insert(0, "." + digits);
  };

  std::string text;
  if (u < 1000000000ULL) {
    std::string unit;
    int prec;
    if (u < 1000) prec = 0, unit = "ns";
    else if (u < 1000000) prec = 3, unit = "\xC2\xB5s";
    else prec = 6, unit = "ms";
    std::string tail = unit;
    frac(tail, prec);
    text = std::to_string(u) + tail;
  } else {
    std::string tail = "s";
    frac(tail, 9);
    text = std::to_string(u % 60) + tail;
    u /= 60;
    if (u > 0) {
      text = std::to_string(u % 60) + "m" + text;
      u /= 60;
      if (u > 0) text = std::to_string(u) + "h" + text;
    }
  }
  return neg ? "-" + text : text;
}

std::string ShortestFloat(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // to_chars in scientific form yields the shortest digits that round-trip. A 32-bit value is
  // converted as a float so that 0.1f prints as "0.1".
  const auto res = bits == 32 ? std::to_chars(buf, buf + sizeof buf, float(v), std::chars_format::scientific)
                              : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, std::size_t(res.ptr - buf));
  // sci is [-]d[.ddd]e±XX
  std::string out;
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // The '+' is skipped because from_chars does not accept a leading plus.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // Zero prints as "0", or "-0" for negative zero.
  if (digits == "0") return out + "0";

  // Exponents below -4 or from 6 up use e-notation with at least two exponent digits. Example:
  // 1234567 becomes "1.234567e+06", 0.00012 stays "0.00012", and 1500 (digits "15", exponent 3)
  // becomes "1500".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(std::size_t(-exp - 1), '0');
    out += digits;
    return out;
  }
  const auto int_len = std::size_t(exp + 1);
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out += digits.substr(0, int_len);
    out += '.';
    out += digits.substr(int_len);
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, len] = DecodeRune(s, i);
    // A genuine U+FFFD in the input decodes with length 3; only length 1 on a byte of 0x80 or
    // above marks an invalid byte, which is written as \xNN.
    if (r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      const auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 15];
    } else {
      AppendQuotedRune(out, r, '"');
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace ozk
