#include "ozk/catch.h"

#include "ozk/assert.h"
#include "ozk/logging.h"

namespace ozk {

void Raise(std::string text) { throw Error(std::move(text), {}, Frames::Capture(1)); }

void Raise(const Err& err) { err.Throw(); }

void Assert(const std::error_code& ec, std::string_view what) {
  if (!ec) return;
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    throw SysError(ec.value(), what);
  throw std::system_error(ec, std::string(what));
}

namespace detail {

void Report(const Err& err) {
  const int level = TraceLevel();
  if (!err || level <= 0) return;
  std::string text(err.Text());
  text += '\n';
  if (level > 1) {
    // Frames from where the error was made; errors of other origins show
    // the stack of the catcher.
    const auto lines = err.Where().empty() ? Frames::Capture(1).Lines() : err.Where().Lines();
    for (const auto& line : lines) {
      text += "- ";
      text += line;
      text += '\n';
    }
  }
  LogText(std::move(text));
}

}  // namespace detail
}  // namespace ozk
