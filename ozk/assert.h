// Check and raise: Assert for one error or flag, Ensure for a result whose
// last member is an error or flag.
#pragma once

#include <cerrno>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "ozk/error.h"
#include "ozk/format.h"

namespace ozk {

// Raises a new ozk::Error with `text`.
[[noreturn]] void Raise(std::string text);
// Raises `err` itself (a null error raises "<nil>").
[[noreturn]] void Raise(const Err& err);

template <class B>
  requires std::same_as<B, bool>
void Assert(B ok) {
  if (!ok) Raise("assertion failed");
}

// A false flag raises the formatted text (the text alone without arguments).
template <class B, class... A>
  requires std::same_as<B, bool>
void Assert(B ok, std::string_view format, const A&... args) {
  if (ok) return;
  if constexpr (sizeof...(A) == 0) Raise(std::string(format));
  else Raise(Sprintf(format, args...));
}

inline void Assert(const Err& err) {
  if (err) Raise(err);
}

// A non-null error raises the formatted text in its place; an empty text
// raises the error itself.
template <class... A>
void Assert(const Err& err, std::string_view format, const A&... args) {
  if (!err) return;
  std::string text;
  if constexpr (sizeof...(A) == 0) text = std::string(format);
  else text = Sprintf(format, args...);
  if (text.empty()) Raise(err);
  Raise(std::move(text));
}

// A set error code raises "<what>: <message>"; errno values get the
// lower-case texts of ErrnoCategory.
void Assert(const std::error_code& ec, std::string_view what = {});

template <class T>
T Ensure(std::pair<T, Err>&& r) {
  if (r.second) Raise(r.second);
  return std::move(r.first);
}

template <class T>
T Ensure(std::pair<T, bool>&& r) {
  if (!r.second) Raise("ensure not ok");
  return std::move(r.first);
}

template <class T>
T Ensure(std::optional<T>&& r) {
  if (!r) Raise("ensure not ok");
  return std::move(*r);
}

// A system call's result: a negative value raises "<what>: <strerror(errno)>".
template <std::integral T>
T Sys(T ret, std::string_view what) {
  if (ret < 0) throw SysError(errno, what);
  return ret;
}

}  // namespace ozk
