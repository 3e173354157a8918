// Request parameters: a handler declares the parameters it accepts; before
// its actions run, each parameter takes its raw texts out of the request's
// raw values, converts them to its value type, applies its default, its
// required-ness and its checkers, and either delivers typed values or
// complains with ParametricMessages (printed in the caller's language).
//
// Complaints number their arguments so that the parameter's name is always
// argument 1 and a checker's own failure arguments follow as 2, 3, ...:
// "length (%[2]d) less than min (%[3]d bytes) (arg: %[1]s)".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vusk/arg/args.h"
#include "vusk/internal/message.h"
#include "vusk/internal/printer.h"
#include "vusk/internal/reply.h"

namespace vusk::param {

// The framework's integer.
using Int = std::int64_t;

struct ParseResult {
  std::vector<arg::Value> values;
  std::vector<internal::ParametricMessage> messages;
};

// What every parameter declaration offers.
class Param {
 public:
  virtual ~Param() = default;
  // The default in printed form; none without a default.
  virtual std::optional<std::string> Default() const = 0;
  // The help text formatted by `p` (printf-style when null), in paragraphs.
  virtual std::vector<std::string> Help(const internal::Printer* p) const = 0;
  // The name, normalised with internal::Key.
  virtual const std::string& Name() const = 0;
  // Takes this parameter's values out of the raw values (which it leaves
  // as they are): typed values, or messages. Never raises.
  virtual ParseResult Parse(const arg::RawValues& raw) const = 0;
  virtual bool Required() const = 0;
  // The help of each checker, in checker order.
  virtual std::vector<std::vector<std::string>> Rules(const internal::Printer* p) const = 0;
  // "string" or "int".
  virtual std::string Type() const = 0;
};

// What a checker function answers for one value: an optional replacement
// (a checker may normalise what it checks), and a failure format with its
// arguments; an empty format passes.
template <class T>
struct CheckResult {
  std::optional<T> value;
  std::string format;
  std::vector<internal::MesgArg> args;
};

template <class T>
CheckResult<T> Pass() {
  return {};
}

template <class T>
CheckResult<T> Replace(T v) {
  return {std::move(v), {}, {}};
}

// A failure; the arguments are numbered from 2 on in `format`, since the
// parameter's name comes first.
template <class T, class... A>
CheckResult<T> Fail(std::string format, A&&... args) {
  CheckResult<T> r;
  r.format = std::move(format);
  (r.args.emplace_back(std::forward<A>(args)), ...);
  return r;
}

template <class T>
using CheckerFunc = std::function<CheckResult<T>(const T&)>;

// A check of every value of a parameter, with an optional rule text that
// describes it (shown in the endpoint description and sent first when the
// check fails).
template <class T>
class checker {
 public:
  explicit checker(CheckerFunc<T> f) : chkf_(std::move(f)) {}

  template <class... A>
  checker& WithHelp(std::string format, A&&... args) {
    rule_ = std::move(format);
    rarg_.clear();
    (rarg_.emplace_back(std::forward<A>(args)), ...);
    return *this;
  }

  // Runs the function on each value in order; a replacement takes the
  // value's place. The first failure stops: its format and arguments.
  std::pair<std::string, std::vector<internal::MesgArg>> Validate(std::vector<T>& values) const {
    if (!chkf_) return {};
    for (T& v : values) {
      CheckResult<T> r = chkf_(v);
      if (r.value) v = std::move(*r.value);
      if (!r.format.empty()) return {std::move(r.format), std::move(r.args)};
    }
    return {};
  }

  // The rule formatted by `p`, in paragraphs.
  std::vector<std::string> Help(const internal::Printer* p) const;

  const std::string& Rule() const { return rule_; }
  const std::vector<internal::MesgArg>& RuleArgs() const { return rarg_; }

 private:
  CheckerFunc<T> chkf_;
  std::string rule_;
  std::vector<internal::MesgArg> rarg_;
};

template <class T>
checker<T> NewChecker(CheckerFunc<T> f) {
  return checker<T>(std::move(f));
}

// A parameter of value type T: std::string or Int.
template <class T>
class param final : public Param {
  static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, Int>, "parameters are texts or integers");

 public:
  explicit param(std::string_view name);

  // Marks the parameter required. The message when it is missing is
  // "missing required argument '%s'", or the given text (trimmed) when it
  // is not blank; more than one text raises "IsRequired(): too many
  // arguments".
  template <class... S>
  param& IsRequired(const S&... message) {
    const std::string_view texts[] = {std::string_view(message)..., std::string_view()};
    return SetRequired(std::span<const std::string_view>(texts, sizeof...(S)));
  }

  param& WithDefault(T value) {
    def_ = std::move(value);
    return *this;
  }

  template <class... A>
  param& WithHelp(std::string format, A&&... args) {
    doc_ = std::move(format);
    dag_.clear();
    (dag_.emplace_back(std::forward<A>(args)), ...);
    return *this;
  }

  // Replaces the checkers.
  template <class... C>
  param& WithCheckers(C... checkers) {
    chk_ = std::vector<checker<T>>{std::move(checkers)...};
    return *this;
  }
  param& WithCheckerList(std::vector<checker<T>> checkers) {
    chk_ = std::move(checkers);
    return *this;
  }

  std::optional<std::string> Default() const override;
  std::vector<std::string> Help(const internal::Printer* p) const override;
  const std::string& Name() const override { return key_; }
  ParseResult Parse(const arg::RawValues& raw) const override;
  bool Required() const override { return req_; }
  std::vector<std::vector<std::string>> Rules(const internal::Printer* p) const override;
  std::string Type() const override;

 private:
  param& SetRequired(std::span<const std::string_view> message);

  std::optional<T> def_;
  std::string key_;
  std::string doc_;
  std::string omm_;
  std::vector<internal::MesgArg> dag_;
  std::vector<checker<T>> chk_;
  bool req_ = false;
};

extern template class checker<std::string>;
extern template class checker<Int>;
extern template class param<std::string>;
extern template class param<Int>;

// A parameter named Key(name): optional, no default, help or checkers.
template <class T>
param<T> New(std::string_view name) {
  return param<T>(name);
}

// An integer as written in the request: an optional sign, then a base
// prefix (0x or 0X hexadecimal, 0o, 0O or a bare leading 0 octal, 0b or 0B
// binary, else decimal), with underscores allowed between digits. Raises
// `parsing "<text>": invalid syntax` or `... value out of range`.
Int ParseInt(std::string_view text);

}  // namespace vusk::param
