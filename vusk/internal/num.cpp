/*
 * Classifies a JSON value as a Number: numeric kinds carry their value in the matching field, and
 * every kind gets a type name for messages. CastError builds the cast failure text from two such
 * names.
 */
#include "vusk/internal/num.h"

#include "ozk/format.h"

namespace vusk::internal::detail {
namespace {

// One template serves both NumberOf overloads, as both JSON flavors share value_t; 3.5 gives kind
// Float, f 3.5 and "float64". Non-numeric values set only the type name, leaving kind and the
// value fields as Number's defaults.
template <class J>
Number Of(const J& v) {
  Number n;
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
      n.kind = Number::Kind::Int;
      n.i = v.template get<std::int64_t>();
      n.type = "int64";
      break;
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Number::Kind::Uint;
      n.u = v.template get<std::uint64_t>();
      n.type = "uint64";
      break;
    case nlohmann::json::value_t::number_float:
      n.kind = Number::Kind::Float;
      n.f = v.template get<double>();
      n.type = "float64";
      break;
    case nlohmann::json::value_t::string: n.type = "string"; break;
    case nlohmann::json::value_t::boolean: n.type = "bool"; break;
    case nlohmann::json::value_t::array: n.type = "[]interface {}"; break;
    case nlohmann::json::value_t::object: n.type = "map[string]interface {}"; break;
    case nlohmann::json::value_t::binary: n.type = "[]uint8"; break;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: n.type = "<nil>"; break;
  }
  return n;
}

}  // namespace

Number NumberOf(const nlohmann::ordered_json& v) { return Of(v); }
Number NumberOf(const nlohmann::json& v) { return Of(v); }

ozk::Error CastError(const char* from, const char* to) {
  return ozk::Error(ozk::Sprintf("Num: cannot cast '%s' into '%s'", from, to));
}

}  // namespace vusk::internal::detail
