// Catch: the one outermost handler of every command, request handler,
// background task and clean-up step. It stops a failure, hands it on and
// logs it once (text, plus stack frames at trace level 2).
#pragma once

#include <cxxabi.h>

#include <functional>
#include <type_traits>

#include "ozk/error.h"

namespace ozk {

namespace detail {
// Logs a caught error according to the trace level.
void Report(const Err& err);
}  // namespace detail

// Runs `body`; a failure it raises is logged and returned. A body that
// returns an Err itself has that error returned unlogged.
template <class F>
Err Catch(F&& body) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::invoke(std::forward<F>(body));
      return {};
    } else {
      return std::invoke(std::forward<F>(body));
    }
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must go on
  } catch (...) {
    Err err = Err::Current();
    detail::Report(err);
    return err;
  }
}

// Runs `body` and always calls `handler` with what it raised (null when
// nothing); the handler's result is logged when not null and returned.
template <class H, class F>
  requires std::is_invocable_r_v<Err, H, Err>
Err Catch(H&& handler, F&& body) {
  Err err;
  try {
    std::invoke(std::forward<F>(body));
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    err = Err::Current();
  }
  err = std::invoke(std::forward<H>(handler), err);
  if (err) detail::Report(err);
  return err;
}

// Runs `body`; a failure is only logged.
template <class F>
void CatchLog(F&& body) {
  (void)Catch(std::forward<F>(body));
}

}  // namespace ozk
