// Errors of the check-and-raise convention: an exception type that carries
// its text, an optional cause and the stack captured where it was made, and
// Err, a nullable value that holds any raised failure.
#pragma once

#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ozk/format.h"

namespace ozk {

class Error;

// Return addresses of the call stack, captured cheaply and resolved to text
// only when printed.
class Frames {
 public:
  // Captures the stack of the calling thread, leaving out `skip` innermost frames.
  static Frames Capture(int skip = 0);

  bool empty() const { return addrs_.empty(); }

  // "(file:line) function" for every frame whose function name does not
  // begin with one of the skipped prefixes, innermost first.
  std::vector<std::string> Lines() const;
  // The same, leaving out as well the frames of functions whose qualified
  // name begins with one of `alsoSkip` (another library's "qel::").
  std::vector<std::string> Lines(std::span<const std::string_view> alsoSkip) const;

 private:
  std::vector<const void*> addrs_;
};

// Frees the debug information read to resolve frames (megabytes once a
// frame of our own has been printed); a later frame reads it again. For a
// process that goes on to wait a long time.
void ReleaseDebugInfo();

// A failure value: null, or one raised exception of any type (an ozk::Error,
// a vusk reply, a std::system_error, ...). Copies share the exception.
class Err {
 public:
  Err() = default;
  Err(std::nullptr_t) {}

  // Wraps an exception object.
  template <class E>
    requires std::is_base_of_v<std::exception, std::decay_t<E>>
  Err(E&& e) : Err(std::make_exception_ptr(std::forward<E>(e))) {}

  explicit Err(std::exception_ptr p);

  // The failure being handled by the enclosing catch block. Values that are
  // not exceptions become errors: a text with that text, others "%v".
  static Err Current();

  explicit operator bool() const { return ex_ != nullptr; }
  bool operator==(std::nullptr_t) const { return ex_ == nullptr; }

  // The error's text; "<nil>" for a null error.
  const char* what() const noexcept { return ex_ ? ex_->what() : "<nil>"; }
  std::string_view Text() const { return ex_ ? std::string_view(ex_->what()) : std::string_view(); }

  const std::exception* Get() const { return ex_; }
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(ex_);
  }
  // The frames captured where the error was made; empty when unknown.
  const Frames& Where() const;
  // The cause kept by %w, or null.
  Err Cause() const;

  [[noreturn]] void Throw() const;

 private:
  std::exception_ptr ptr_;
  const std::exception* ex_ = nullptr;  // points into *ptr_
};

// The system's own error: text, cause and the stack where it was made.
class Error : public std::exception {
 public:
  explicit Error(std::string text, Err cause = {});
  Error(std::string text, Err cause, Frames where);

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& Text() const noexcept { return text_; }
  const Err& Cause() const noexcept { return cause_; }
  const Frames& Where() const noexcept { return where_; }

 private:
  std::string text_;
  Err cause_;
  Frames where_;
};

namespace detail {
template <class T>
Err CauseOf(const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Err>) return v;
  else return {};
}
}  // namespace detail

// An error from a format; the first argument that %w names is kept as cause.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  Err cause;
  if (format.find("%w") != std::string_view::npos) ((cause ? void() : void(cause = detail::CauseOf(args))), ...);
  return Error(Sprintf(format, args...), cause);
}

// errno values with lower-case texts ("no such file or directory").
const std::error_category& ErrnoCategory();

// An error for errno `code` in the form "<what>: <strerror>", as a
// std::system_error so that callers can look at the code.
std::system_error SysError(int code, std::string_view what);

// The first error that is not null, or null.
template <class... E>
Err FirstError(const E&... errs) {
  Err first;
  ((first ? void() : void(first = errs)), ...);
  return first;
}

}  // namespace ozk
