/*
 * Implements ParseInt and the out-of-line members of checker and param, explicitly instantiated
 * for texts and Int at the end. Parse first takes the texts stored under the normalised key and
 * converts them: empty texts are dropped for strings, and for integers they become the default or
 * 0. When nothing remains, Parse gives the required message or the default. Otherwise it runs the
 * checkers in order and stops at the first failure. Any exception on that path becomes a single
 * "not valid" message, so Parse itself does not raise.
 */
#include "vusk/param/param.h"

#include <cxxabi.h>

#include <limits>

#include "ozk/assert.h"
#include "vusk/internal/text.h"

namespace vusk::param {
namespace {

// Argument 1 is the key, argument 2 the caught error.
constexpr std::string_view kNotValid = "argument '%[1]s' is not valid (%[2]v)";
constexpr std::string_view kMissing = "missing required argument '%s'";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

[[noreturn]] void SyntaxError(std::string_view text) {
  ozk::Raise(ozk::Sprintf("parsing %s: invalid syntax", ozk::Quote(text)));
}

[[noreturn]] void RangeError(std::string_view text) {
  ozk::Raise(ozk::Sprintf("parsing %s: value out of range", ozk::Quote(text)));
}

// Underscores only between digits, or between the base prefix and a digit.
bool UnderscoresOK(std::string_view s) {
  // Tracks the last kind of byte seen. 0x_1F passes because the prefix counts as a digit. _1, 1__0
  // and 1_ fail at the leading underscore, the second underscore and the end respectively.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = Lower(c);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  // Any non-alphanumeric byte gets 99, which no base reaches, so spaces, dots and inner signs
  // become syntax errors.
  return 99;
}

}  // namespace

Int ParseInt(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) SyntaxError(text);
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) SyntaxError(text);
  }
  unsigned base = 10;
  // Letter prefixes need a digit after them, so a bare 0x falls to the octal branch below, where x
  // then fails as a digit.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // 017 reads as octal 15; a lone 0 leaves nothing to read and yields 0; 08 fails because 8 is
      // not an octal digit.
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  bool underscores = false, overflow = false;
  for (const char c : s) {
    // Underscores are skipped here; their placement is checked once every digit has been
    // validated.
    if (c == '_') {
      underscores = true;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= int(base)) SyntaxError(text);
    // n > (max - d) / base holds exactly when n*base + d would exceed 64 bits; digits keep being
    // validated after overflow, so a bad digit still reports invalid syntax rather than range.
    if (n > (kMax - std::uint64_t(d)) / base) overflow = true;
    else n = n * base + std::uint64_t(d);
  }
  if (underscores && !UnderscoresOK(text)) SyntaxError(text);
  if (overflow) RangeError(text);
  // 2^63 is the magnitude of the smallest Int, so it is allowed only with a minus sign.
  constexpr std::uint64_t kCutoff = std::uint64_t(1) << 63;
  if (!negative && n >= kCutoff) RangeError(text);
  if (negative && n > kCutoff) RangeError(text);
  // Negating 2^63 as an Int would overflow, so that case returns the minimum directly.
  if (negative) return n == kCutoff ? std::numeric_limits<Int>::min() : -Int(n);
  return Int(n);
}

template <class T>
std::vector<std::string> checker<T>::Help(const internal::Printer* p) const {
  // A checker without rule text yields an empty list, which still keeps its slot in Rules.
  if (rule_.empty()) return {};
  return internal::Segment(internal::FormatWith(p, rule_, rarg_));
}

template <class T>
param<T>::param(std::string_view name) : key_(internal::Key(name)) {}

template <class T>
param<T>& param<T>::SetRequired(std::span<const std::string_view> message) {
  ozk::Assert(message.size() <= 1, "IsRequired(): too many arguments");
  req_ = true;
  // Reset on every call, so a blank message falls back to the standard text.
  omm_ = std::string(kMissing);
  if (message.size() == 1) {
    std::string_view m = message[0];
    const auto first = m.find_first_not_of(" \t\r\n\v\f");
    if (first != std::string_view::npos) {
      // Trims surrounding whitespace: " please give %s " becomes "please give %s".
      m = m.substr(first, m.find_last_not_of(" \t\r\n\v\f") - first + 1);
      omm_ = std::string(m);
    }
  }
  return *this;
}

template <class T>
std::optional<std::string> param<T>::Default() const {
  if (!def_) return std::nullopt;
  return ozk::Sprintf("%v", *def_);
}

template <class T>
std::vector<std::string> param<T>::Help(const internal::Printer* p) const {
  if (doc_.empty()) return {};
  return internal::Segment(internal::FormatWith(p, doc_, dag_));
}

template <class T>
std::vector<std::vector<std::string>> param<T>::Rules(const internal::Printer* p) const {
  std::vector<std::vector<std::string>> rules;
  rules.reserve(chk_.size());
  for (const auto& c : chk_) rules.push_back(c.Help(p));
  return rules;
}

template <class T>
std::string param<T>::Type() const {
  return std::string(arg::TypeName<T>());
}

template <class T>
ParseResult param<T>::Parse(const arg::RawValues& raw) const {
  ParseResult out;
  try {
    std::vector<T> values;
    if (const auto it = raw.find(key_); it != raw.end()) {
      values.reserve(it->second.size());
      for (const std::string& text : it->second) {
        if constexpr (std::is_same_v<T, std::string>) {
          if (!text.empty()) values.push_back(text);
        } else {
          // An empty integer text takes the default, else 0, so it counts as present and satisfies
          // IsRequired; a text ParseInt rejects raises, and the catch below discards every value.
          values.push_back(text.empty() ? def_.value_or(0) : ParseInt(text));
        }
      }
    }
    // Required wins over a default; a default is delivered without running any checker.
    if (values.empty()) {
      if (req_) out.messages.push_back({omm_, {key_}});
      else if (def_) out.values.emplace_back(*def_);
      return out;
    }
    for (const auto& c : chk_) {
      // Validate may overwrite entries of values, so later checkers and the delivered values see
      // the replacements.
      auto [format, args] = c.Validate(values);
      if (format.empty()) continue;
      if (!c.Rule().empty()) out.messages.push_back({c.Rule(), c.RuleArgs()});
      std::vector<internal::MesgArg> margs;
      margs.reserve(args.size() + 1);
      // The key becomes argument 1, shifting the checker's own arguments to 2, 3, ... as Fail's
      // formats expect.
      margs.emplace_back(key_);
      for (auto& a : args) margs.push_back(std::move(a));
      out.messages.push_back({std::move(format) + " (arg: %[1]s)", std::move(margs)});
      return out;
    }
    out.values.reserve(values.size());
    for (T& v : values) out.values.emplace_back(std::move(v));
    return out;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Partial results are dropped, so the caller gets exactly one message.
    out.values.clear();
    out.messages.clear();
    out.messages.push_back({std::string(kNotValid), {key_, ozk::Err::Current()}});
    return out;
  }
}

// These match the extern declarations in the header, so the member definitions above are compiled
// only here.
template class checker<std::string>;
template class checker<Int>;
template class param<std::string>;
template class param<Int>;

}  // namespace vusk::param
