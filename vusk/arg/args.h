// Args: the parsed arguments of one request. Declared parameters put their
// typed values here; actions read them with Get and Gets, and may add
// values and context of their own. The raw request values that no
// parameter took are kept as extras.
//
// Records are recycled through a process-wide pool: the dispatcher takes one
// per request with Acquire and gives it back when the request is finished,
// so an action must not keep its Args beyond its request.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ozk/error.h"
#include "vusk/arg/value.h"
#include "vusk/internal/printer.h"

namespace vusk::arg {

// Raw request values: name -> texts.
using RawValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// Names of values and context are normalised with internal::Key on the way
// in and on lookup; names of extras are used exactly as they are.
class Args {
 public:
  Args& WithContext(std::string_view name, std::any value);
  // The context value under the name, or null.
  const std::any* Context(std::string_view name) const;
  bool HasContext(std::string_view name) const;

  Args& WithLocalizer(std::shared_ptr<const internal::Printer> printer);
  const std::shared_ptr<const internal::Printer>& Localizer() const { return i18n_; }

  // Appends a value to the list under the name.
  Args& Add(std::string_view name, arg::Value value);
  // Replaces the list under the name.
  Args& Set(std::string_view name, std::vector<arg::Value> values);
  Args& Del(std::string_view name);
  bool Has(std::string_view name) const;
  // The names, in no particular order.
  std::vector<std::string> Keys() const;
  // The list under the name; empty when absent.
  const std::vector<arg::Value>& Values(std::string_view name) const;
  // The first value under the name; null when absent or empty.
  const arg::Value* Value(std::string_view name) const;

  Args& SetExtras(RawValues extras);
  // A copy of the extras; an empty map when there are none.
  RawValues Extras() const;
  // The first text under the exact name among the extras; "" when absent.
  std::string Extra(std::string_view name) const;

  // Compact JSON of one object with every extra and every value list,
  // members in lexical order; a value list replaces an extra of the same
  // name. An encoding failure gives the failure's text.
  std::string String() const;

  // Empties the values and the context and drops extras and printer.
  void Clear();

 private:
  std::unordered_map<std::string, std::vector<arg::Value>> args_;
  std::unordered_map<std::string, std::any> ctxt_;
  std::optional<RawValues> xtra_;
  std::shared_ptr<const internal::Printer> i18n_;
};

// Gives a record back to the pool, emptied.
void Release(Args* a);

struct Releaser {
  void operator()(Args* a) const { Release(a); }
};
// A record taken from the pool; it goes back when the handle is dropped.
using Handle = std::unique_ptr<Args, Releaser>;

// Takes a record from the pool, or makes a new one.
Handle Acquire();

// The values under the name, each of which must be exactly of type T
// (std::string for texts, std::int64_t for integers); otherwise raises
// "arg.gets: type of '%s' is '%T', not '%T'" with the normalised name and
// the two type names.
template <class T>
std::vector<T> Gets(const Args& a, std::string_view name);

// The first of Gets, or T's zero value.
template <class T>
T Get(const Args& a, std::string_view name);

namespace detail {
[[noreturn]] void TypeMismatch(std::string_view name, std::string_view have, std::string_view want);
}  // namespace detail

template <class T>
std::vector<T> Gets(const Args& a, std::string_view name) {
  static_assert(!detail::Text<T> || std::is_same_v<T, std::string>, "texts are std::string values");
  static_assert(!detail::Integer<T> || std::is_same_v<T, std::int64_t>, "integers are std::int64_t values");
  const auto& values = a.Values(name);
  std::vector<T> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    const T* p = v.template As<T>();
    if (!p) detail::TypeMismatch(name, v.TypeName(), TypeName<T>());
    out.push_back(*p);
  }
  return out;
}

template <class T>
T Get(const Args& a, std::string_view name) {
  auto all = Gets<T>(a, name);
  if (all.empty()) return T{};
  return std::move(all.front());
}

}  // namespace vusk::arg
