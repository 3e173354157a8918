// Attribute values of log records and how values of any C++ type become one.
//
// A stored value is one of five kinds: text, list of text, byte string,
// reference (rendered only when the record is written) or none. stringify
// turns every other type into one of them when it enters a record.
#pragma once

#include <chrono>
#include <complex>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "ozk/error.h"
#include "ozk/format.h"

namespace qel {

// Unsigned integers that are rendered in hexadecimal: Hex8{10} gives "0a".
enum class Hex8 : std::uint8_t {};
enum class Hex16 : std::uint16_t {};
enum class Hex32 : std::uint32_t {};
enum class Hex64 : std::uint64_t {};
// An address-sized unsigned integer, rendered as 16 hexadecimal digits. It is
// a type of its own because std::uintptr_t is the same type as std::uint64_t
// and std::size_t here, and those are rendered in decimal.
enum class Uintptr : std::uintptr_t {};

// A time point together with the zone offset it is shown in.
struct ZonedTime {
  std::chrono::system_clock::time_point When;
  std::chrono::seconds Offset{0};
};
// `when` in the process's local zone.
ZonedTime LocalTime(std::chrono::system_clock::time_point when);

struct None {
  bool operator==(const None&) const = default;
};
using Lines = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;
class Ref;
using Value = std::variant<std::string, Lines, Bytes, Ref, None>;

// A reference to a caller's object, rendered when the record is written so
// that the record shows the object's value at that moment. The object must
// outlive every record that holds the reference.
class Ref {
 public:
  template <class T>
  explicit Ref(const T* p) : obj_(p), render_(&RenderAs<T>) {}

  // The referenced value now: never a Ref. A null reference gives "<nil>".
  Value Render() const;

  bool operator==(const Ref& o) const { return obj_ == o.obj_ && render_ == o.render_; }

 private:
  template <class T>
  static void RenderAs(const void* p, Value& out);

  const void* obj_;
  void (*render_)(const void*, Value&);
};

// Attributes of a record by name, in ascending byte order of the names.
using Attrs = std::map<std::string, Value, std::less<>>;

// Cleans a text: trailing blanks and line ends removed, CR LF and CR made LF,
// other white space made a plain space, control and format characters
// dropped, invalid UTF-8 bytes made U+FFFD.
std::string clean(std::string_view s);
// Cleans and splits at LF; at least one line.
Lines strs(std::string_view s);
// One line as text, several as a list.
Value textValue(std::string_view s);

namespace detail {
std::string hexText(std::uint64_t v, int digits);
// Two lowercase hexadecimal digits per byte.
std::string hexDigits(const Bytes& b);
std::string floatText(double v);
std::string complexText(double re, double im);
std::string timeText(std::chrono::system_clock::time_point when, std::chrono::seconds offset, bool zulu);
std::string addressText(const void* p);
Value errorValue(const ozk::Err& err);

template <class T>
struct IsTimePoint : std::false_type {};
template <class D>
struct IsTimePoint<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsComplex : std::false_type {};
template <class F>
struct IsComplex<std::complex<F>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsRefWrapper : std::false_type {};
template <class T>
struct IsRefWrapper<std::reference_wrapper<T>> : std::true_type {};

template <class T>
concept Stored = std::same_as<T, Lines> || std::same_as<T, Bytes> || std::same_as<T, Ref> ||
                 std::same_as<T, None> || std::same_as<T, Value>;

template <class T>
concept HexKind = std::same_as<T, Hex8> || std::same_as<T, Hex16> || std::same_as<T, Hex32> ||
                  std::same_as<T, Hex64> || std::same_as<T, Uintptr>;

template <class T>
concept Number = (std::is_arithmetic_v<T> && !std::same_as<T, bool> && !std::same_as<T, char>) ||
                 HexKind<T> || IsComplex<T>::value;

// The kinds that a reference is followed to; others show the address.
template <class T>
concept Followed = Number<T> || std::same_as<T, bool> || ozk::StringLike<T> || ozk::ByteRange<T> ||
                   ozk::ErrorLike<T> || std::same_as<T, ozk::Err> || IsTimePoint<T>::value ||
                   std::same_as<T, ZonedTime> || IsDuration<T>::value;

template <class T>
concept Pointer = std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>> &&
                  !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>;
}  // namespace detail

// The stored form of a value given to Log, by the first rule that fits:
// hexadecimal kinds, numbers, booleans, text, byte strings, time points,
// errors, values with a String() member or durations, references (pointers,
// std::reference_wrapper, Ref), and else the value's default text form.
template <class T>
Value stringify(const T& v) {
  using namespace detail;
  if constexpr (Stored<T>) {
    return v;
  } else if constexpr (HexKind<T>) {
    constexpr int digits = std::same_as<T, Uintptr> ? int(sizeof(void*) * 2) : int(sizeof(T) * 2);
    return hexText(std::uint64_t(v), digits);
  } else if constexpr (std::same_as<T, bool>) {
    return std::string(v ? "true" : "false");
  } else if constexpr (std::same_as<T, char>) {
    return textValue(std::string_view(&v, 1));
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return floatText(double(v));
  } else if constexpr (IsComplex<T>::value) {
    return complexText(double(v.real()), double(v.imag()));
  } else if constexpr (std::same_as<T, std::nullptr_t>) {
    return std::string("<nil>");
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    if (v == nullptr) return std::string("<nil>");
    return textValue(v);
  } else if constexpr (ozk::StringLike<T>) {
    return textValue(std::string_view(v));
  } else if constexpr (ozk::ByteRange<T>) {
    return Bytes(std::ranges::begin(v), std::ranges::end(v));
  } else if constexpr (IsTimePoint<T>::value) {
    return timeText(std::chrono::time_point_cast<std::chrono::system_clock::duration>(v), {}, true);
  } else if constexpr (std::same_as<T, ZonedTime>) {
    return timeText(v.When, v.Offset, v.Offset.count() == 0);
  } else if constexpr (std::same_as<T, ozk::Err>) {
    return errorValue(v);
  } else if constexpr (ozk::ErrorLike<T>) {
    return textValue(v.what());
  } else if constexpr (ozk::Stringer<T>) {
    return textValue(v.String());
  } else if constexpr (IsDuration<T>::value) {
    return textValue(ozk::DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(v)));
  } else if constexpr (Pointer<T>) {
    return Ref(v);
  } else if constexpr (IsRefWrapper<T>::value) {
    return Ref(&v.get());
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return std::string("<nil>");
    return stringify(*v);
  } else if constexpr (std::is_constructible_v<ozk::FmtArg, const T&>) {
    return textValue(ozk::Sprintf("%v", v));
  } else {
    return textValue("{" + ozk::DemangledName(typeid(T)) + "}");
  }
}

template <class T>
void Ref::RenderAs(const void* p, Value& out) {
  using U = std::remove_cv_t<T>;
  const auto* obj = static_cast<const U*>(p);
  if constexpr (detail::Followed<U>) out = stringify(*obj);
  else out = detail::addressText(obj);
}

}  // namespace qel
