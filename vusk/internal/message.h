// ParametricMessage: a complaint about a request's arguments, kept as a
// format and its arguments so that it is printed in the caller's language.
#pragma once

#include <string>
#include <vector>

#include "vusk/internal/printer.h"
#include "vusk/internal/reply.h"

namespace vusk::internal {

struct ParametricMessage {
  // A printf-style format; it is also the key of the message catalogs.
  std::string Text;
  std::vector<MesgArg> Args;

  // The message printed by `p`, or by ozk's formatter when `p` is null.
  std::string Format(const Printer* p) const;
};

// `format` with `args` printed by `p` (ozk's formatter when null).
std::string FormatWith(const Printer* p, std::string_view format, const std::vector<MesgArg>& args);

}  // namespace vusk::internal
