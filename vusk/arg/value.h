// Value: one typed argument value of a request. Texts are kept as
// std::string and signed integers as std::int64_t (the framework's integer,
// named "int"); any other type with a JSON form is kept as it is.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>

#include <nlohmann/json.hpp>

#include "ozk/format.h"

namespace vusk::arg {

namespace detail {
template <class T>
concept Integer = std::signed_integral<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;
template <class T>
concept Text = ozk::StringLike<T>;
}  // namespace detail

// The type name of T as the framework prints it: "string", "int" for
// std::int64_t, "bool", "float64", ... and the C++ name for other types.
template <class T>
std::string_view TypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "int";
  else if constexpr (std::is_default_constructible_v<T> && std::is_constructible_v<ozk::FmtArg, const T&> &&
                     std::is_arithmetic_v<T>)
    return ozk::FmtArg(T{}).type;
  else {
    static const std::string name = ozk::DemangledName(typeid(T));
    return name;
  }
}

class Value {
 public:
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT: values convert implicitly
  template <detail::Text S>
    requires(!std::is_same_v<std::remove_cvref_t<S>, std::string>)
  Value(const S& s) : v_(std::string(std::string_view(s))) {}  // NOLINT
  template <detail::Integer I>
  Value(I i) : v_(std::int64_t(i)) {}  // NOLINT
  template <class T>
    requires(!detail::Text<T> && !detail::Integer<T> && !std::is_same_v<std::remove_cvref_t<T>, Value>)
  Value(T v) : v_(std::make_shared<const Holder<T>>(std::move(v))) {}  // NOLINT

  // The value when it is exactly of type T (std::string for texts,
  // std::int64_t for integers), else null.
  template <class T>
  const T* As() const {
    if constexpr (std::is_same_v<T, std::string>) return std::get_if<std::string>(&v_);
    else if constexpr (std::is_same_v<T, std::int64_t>) return std::get_if<std::int64_t>(&v_);
    else {
      const auto* e = std::get_if<std::shared_ptr<const Erased>>(&v_);
      if (!e || (*e)->Type() != typeid(T)) return nullptr;
      return static_cast<const T*>((*e)->Ptr());
    }
  }

  std::string_view TypeName() const;
  nlohmann::ordered_json JSON() const;

  bool operator==(const std::string& s) const { return As<std::string>() && *As<std::string>() == s; }
  bool operator==(std::int64_t i) const { return As<std::int64_t>() && *As<std::int64_t>() == i; }

 private:
  struct Erased {
    virtual ~Erased() = default;
    virtual const std::type_info& Type() const = 0;
    virtual std::string_view Name() const = 0;
    virtual nlohmann::ordered_json JSON() const = 0;
    virtual const void* Ptr() const = 0;
  };
  template <class T>
  struct Holder final : Erased {
    static_assert(std::is_constructible_v<nlohmann::ordered_json, const T&>, "argument values need a JSON form");
    explicit Holder(T v) : v(std::move(v)) {}
    const std::type_info& Type() const override { return typeid(T); }
    std::string_view Name() const override { return arg::TypeName<T>(); }
    nlohmann::ordered_json JSON() const override { return nlohmann::ordered_json(v); }
    const void* Ptr() const override { return &v; }
    T v;
  };

  std::variant<std::string, std::int64_t, std::shared_ptr<const Erased>> v_;
};

}  // namespace vusk::arg
