// printf-style formatting with the verbs the system's texts use:
// %s %d %v %x %X %q %T %w %c %o %b %e %f %g %t %p %%, flags "-+# 0",
// widths, precisions and argument indexes such as %[2]d.
//
// A verb that does not fit its argument, a missing argument or an extra one
// is written into the output in the forms %!d(string=x), %!d(MISSING) and
// %!(EXTRA int=1) instead of failing.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace ozk {

// One verb with its flags, as parsed from the format.
struct FmtSpec {
  char verb = 'v';
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
};

class FmtArg;
void AppendArg(std::string& out, const FmtSpec& spec, const FmtArg& arg);
std::string DemangledName(const std::type_info& t);

// Types with a text form of their own: a String() member.
template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// Error-like types: a what() member (std::exception and its kin).
template <class T>
concept ErrorLike = requires(const T& v) {
  { v.what() } -> std::convertible_to<const char*>;
};

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept ByteRange = std::ranges::contiguous_range<T> &&
                    std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<T>>, std::uint8_t>;

template <class T>
concept MapLike = requires { typename T::key_type; typename T::mapped_type; } && std::ranges::range<T>;

// A type-erased view of one argument; it refers to the caller's object and
// lives only for the duration of one formatting call.
class FmtArg {
 public:
  enum class Kind { Nil, Bool, Int, Uint, Float, String, Bytes, Error, Pointer, Custom };

  using Render = void (*)(std::string& out, const FmtSpec& spec, const FmtArg& self);

  Kind kind = Kind::Nil;
  int bits = 64;                  // width of numbers, for %T and float32 output
  const char* type = "<nil>";     // the name %T prints
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double f;
    const void* p;
  } v{};
  std::string_view s;             // String, Bytes and Error text
  Render render = nullptr;        // Custom
  const void* obj = nullptr;      // Custom

  FmtArg() = default;
  FmtArg(std::nullptr_t) {}
  FmtArg(bool x) : kind(Kind::Bool), type("bool") { v.b = x; }

  template <std::signed_integral T>
    requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  FmtArg(T x) : kind(Kind::Int), bits(int(sizeof(T) * 8)), type(IntName<T>()) { v.i = x; }

  template <std::unsigned_integral T>
    requires(!std::is_same_v<T, bool>)
  FmtArg(T x) : kind(Kind::Uint), bits(int(sizeof(T) * 8)), type(UintName<T>()) { v.u = x; }

  FmtArg(char c) : kind(Kind::Int), bits(8), type("int8") { v.i = c; }
  FmtArg(float x) : kind(Kind::Float), bits(32), type("float32") { v.f = x; }
  FmtArg(double x) : kind(Kind::Float), bits(64), type("float64") { v.f = x; }
  FmtArg(const char* x) : kind(x ? Kind::String : Kind::Nil), type(x ? "string" : "<nil>") {
    if (x) s = x;
  }

  template <class T>
    requires(StringLike<T> && !std::is_same_v<std::decay_t<T>, const char*> &&
             !std::is_same_v<std::decay_t<T>, char*> && !std::is_same_v<T, std::nullptr_t>)
  FmtArg(const T& x) : kind(Kind::String), type("string"), s(std::string_view(x)) {}

  template <ByteRange T>
  FmtArg(const T& x)
      : kind(Kind::Bytes), type("[]uint8"),
        s(reinterpret_cast<const char*>(std::ranges::data(x)), std::ranges::size(x)) {}

  // An error prints its error text, also when it has a String() as well.
  template <class T>
    requires ErrorLike<T>
  FmtArg(const T& x) {
    if constexpr (std::is_constructible_v<bool, const T&>) {
      if (!static_cast<bool>(x)) return;  // a null error prints as <nil>
    }
    kind = Kind::Error;
    type = "error";
    s = x.what();
  }

  template <class T>
    requires(Stringer<T> && !StringLike<T> && !ErrorLike<T>)
  FmtArg(const T& x)
      : kind(Kind::Custom), type(TypeName<T>()), render(&RenderStringer<T>), obj(&x) {}

  template <class Rep, class Period>
  FmtArg(const std::chrono::duration<Rep, Period>& d)
      : kind(Kind::Custom), type("time.Duration"), render(&RenderDuration) {
    v.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

  template <class T>
  FmtArg(const std::optional<T>& o) : FmtArg() {
    if (o) *this = FmtArg(*o);
  }

  template <class T>
  FmtArg(T* ptr) : kind(ptr ? Kind::Pointer : Kind::Nil), type(ptr ? "pointer" : "<nil>") {
    v.p = ptr;
  }

  template <class T>
    requires(std::ranges::range<T> && !StringLike<T> && !ByteRange<T> && !MapLike<T> && !Stringer<T>)
  FmtArg(const T& x) : kind(Kind::Custom), type(TypeName<T>()), render(&RenderRange<T>), obj(&x) {}

  template <class T>
    requires(MapLike<T> && !Stringer<T>)
  FmtArg(const T& x) : kind(Kind::Custom), type(TypeName<T>()), render(&RenderMap<T>), obj(&x) {}

  template <class T>
    requires std::is_enum_v<T>
  FmtArg(T x) : FmtArg(static_cast<std::underlying_type_t<T>>(x)) {}

 private:
  template <class T>
  static const char* IntName() {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (std::is_same_v<T, int>) return "int";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  }
  template <class T>
  static const char* UintName() {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (std::is_same_v<T, unsigned>) return "uint";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else if constexpr (std::is_same_v<T, std::uintptr_t>) return "uintptr";
    else return "uint64";
  }
  template <class T>
  static const char* TypeName() {
    static const std::string name = DemangledName(typeid(T));
    return name.c_str();
  }
  template <class T>
  static void RenderStringer(std::string& out, const FmtSpec& spec, const FmtArg& self) {
    const std::string text = static_cast<const T*>(self.obj)->String();
    FmtArg a(text);
    AppendArg(out, spec, a);
  }
  static void RenderDuration(std::string& out, const FmtSpec& spec, const FmtArg& self);
  template <class T>
  static void RenderRange(std::string& out, const FmtSpec& spec, const FmtArg& self) {
    FmtSpec inner = spec;
    inner.width = -1;
    std::string body = "[";
    bool first = true;
    for (const auto& e : *static_cast<const T*>(self.obj)) {
      if (!first) body += ' ';
      first = false;
      AppendArg(body, inner, FmtArg(e));
    }
    body += ']';
    Pad(out, spec, body);
  }
  template <class T>
  static void RenderMap(std::string& out, const FmtSpec& spec, const FmtArg& self) {
    FmtSpec inner = spec;
    inner.width = -1;
    std::string body = "map[";
    bool first = true;
    for (const auto& [k, val] : *static_cast<const T*>(self.obj)) {
      if (!first) body += ' ';
      first = false;
      AppendArg(body, inner, FmtArg(k));
      body += ':';
      AppendArg(body, inner, FmtArg(val));
    }
    body += ']';
    Pad(out, spec, body);
  }
  static void Pad(std::string& out, const FmtSpec& spec, std::string_view body);
};

// Formats with arguments that are already type-erased.
std::string VFormat(std::string_view format, std::span<const FmtArg> args);

// Formats `format` with `args` the way Go's fmt.Sprintf does.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const FmtArg erased[] = {FmtArg(args)..., FmtArg()};
  return VFormat(format, std::span<const FmtArg>(erased, sizeof...(A)));
}

// Go's duration text: 72h3m0.5s, 1.5ms, 0s.
std::string DurationString(std::chrono::nanoseconds d);

// The shortest text that reads back as the same double, with an exponent
// (at least two digits, e.g. 1e+06, 1e-05) when the decimal exponent is below
// -4 or at least 6; float32 values round-trip as float32 when bits is 32.
std::string ShortestFloat(double v, int bits = 64);

// Go's strconv.Quote: a double-quoted literal with escapes.
std::string Quote(std::string_view s);

}  // namespace ozk
