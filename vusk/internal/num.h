// Num: the integer value of a decoded number.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "ozk/error.h"

namespace vusk::internal {

namespace detail {

// A decoded value seen as a number, or the name of its kind.
struct Number {
  enum class Kind { Int, Uint, Float, Other } kind = Kind::Other;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  // Kinds named after the decoder's types: "string", "bool", "<nil>",
  // "[]interface {}", "map[string]interface {}", "[]uint8".
  const char* type = "<nil>";
};

Number NumberOf(const nlohmann::ordered_json& v);
Number NumberOf(const nlohmann::json& v);

ozk::Error CastError(const char* from, const char* to);

template <std::integral T>
T Truncate(double f) {
  // Out of range values, NaN included, have no integer; they clamp.
  if (std::isnan(f)) return 0;
  if (f <= double(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (f >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(f);
}

template <std::integral T>
std::pair<T, ozk::Err> FromNumber(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Int: return {static_cast<T>(n.i), {}};
    case Number::Kind::Uint: return {static_cast<T>(n.u), {}};
    case Number::Kind::Float: return {Truncate<T>(n.f), {}};
    case Number::Kind::Other: break;
  }
  return {T{}, CastError(n.type, ozk::FmtArg(T{}).type)};
}

}  // namespace detail

// Integers convert by value, floating-point numbers by truncation toward
// zero; any other JSON value gives "Num: cannot cast '%T' into '%T'" with
// the names of its kind and of T.
template <std::integral T = int>
std::pair<T, ozk::Err> Num(const nlohmann::ordered_json& v) {
  return detail::FromNumber<T>(detail::NumberOf(v));
}

template <std::integral T = int>
std::pair<T, ozk::Err> Num(const nlohmann::json& v) {
  return detail::FromNumber<T>(detail::NumberOf(v));
}

template <std::integral T = int, class V>
  requires(std::is_arithmetic_v<V> && !std::is_same_v<V, bool>)
std::pair<T, ozk::Err> Num(V v) {
  if constexpr (std::is_floating_point_v<V>) return {detail::Truncate<T>(double(v)), {}};
  else return {static_cast<T>(v), {}};
}

}  // namespace vusk::internal
