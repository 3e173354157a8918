// Actions: the functions that do a handler's work, run as a chain. What an
// action returns steers the chain: nothing (it answered itself; stop), an
// Args (go on with it), a reply (stop and answer with it) or an error
// (stop and answer code 500 with the error's text).
#pragma once

#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

#include "net/request.h"
#include "net/response_writer.h"
#include "ozk/error.h"
#include "vusk/arg/args.h"
#include "vusk/internal/reply.h"

namespace vusk {

class Result {
 public:
  // The action has written the answer itself.
  Result() = default;
  Result(std::nullptr_t) {}  // NOLINT: `return nullptr;` reads as "answered"
  // Go on with this record (the action's own, or one it keeps alive for
  // the rest of the request).
  Result(arg::Args& a) : v_(&a) {}  // NOLINT
  // Go on with a record taken from the pool; the dispatcher gives it back.
  Result(arg::Handle a) : v_(std::move(a)) {}  // NOLINT
  Result(internal::Reply r) : v_(std::move(r)) {}  // NOLINT
  // A null error means nothing was answered; an error holding a reply is
  // that reply.
  Result(const ozk::Err& e) {  // NOLINT
    if (const auto* r = e.As<internal::Reply>()) v_ = *r;
    else if (e) v_ = e;
  }
  template <class E>
    requires(std::is_base_of_v<std::exception, std::decay_t<E>> &&
             !std::is_base_of_v<internal::Reply, std::decay_t<E>>)
  Result(E&& e) : v_(ozk::Err(std::forward<E>(e))) {}  // NOLINT

  bool IsNone() const { return std::holds_alternative<std::monostate>(v_); }
  // The record to go on with, or null.
  arg::Args* Next() const {
    if (const auto* p = std::get_if<arg::Args*>(&v_)) return *p;
    if (const auto* h = std::get_if<arg::Handle>(&v_)) return h->get();
    return nullptr;
  }
  // Takes the pooled record out, when the action gave one.
  arg::Handle TakeOwned() {
    if (auto* h = std::get_if<arg::Handle>(&v_)) return std::move(*h);
    return {};
  }
  internal::Reply* Reply() { return std::get_if<internal::Reply>(&v_); }
  const ozk::Err* Error() const { return std::get_if<ozk::Err>(&v_); }

 private:
  std::variant<std::monostate, arg::Args*, arg::Handle, internal::Reply, ozk::Err> v_;
};

using Action = std::function<Result(arg::Args& a, net::ResponseWriter& w, net::Request& r)>;

}  // namespace vusk
