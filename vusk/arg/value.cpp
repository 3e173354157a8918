/*
 * Gives the type name and JSON form of a stored value: text and integer alternatives directly as
 * "string" and "int", anything else through the type-erased holder.
 */
#include "vusk/arg/value.h"

namespace vusk::arg {

std::string_view Value::TypeName() const {
  if (std::holds_alternative<std::string>(v_)) return "string";
  if (std::holds_alternative<std::int64_t>(v_)) return "int";
  return std::get<std::shared_ptr<const Erased>>(v_)->Name();
}

nlohmann::ordered_json Value::JSON() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::get<std::shared_ptr<const Erased>>(v_)->JSON();
}

}  // namespace vusk::arg
