/*
 * Formats parametric messages: each stored MesgArg is turned into an ozk::FmtArg view and printed
 * by the given printer, or by ozk's formatter when there is none.
 */
#include "vusk/internal/message.h"

namespace vusk::internal {

std::string FormatWith(const Printer* p, std::string_view format, const std::vector<MesgArg>& args) {
  std::vector<ozk::FmtArg> views;
  views.reserve(args.size());
  for (const auto& a : args) views.push_back(a.View());
  if (p) return p->Sprintf(format, views);
  return ozk::VFormat(format, views);
}

std::string ParametricMessage::Format(const Printer* p) const { return FormatWith(p, Text, Args); }

}  // namespace vusk::internal
