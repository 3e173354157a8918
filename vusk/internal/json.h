// The JSON text the framework writes: members in the order the value holds
// them, <, > and & written as \u003c, \u003e and \u0026 inside strings (so
// a reply is safe to embed in HTML), invalid UTF-8 replaced by \ufffd,
// integral floating-point numbers without a fraction (2.0 is 2) and
// exponents only below 1e-6 and from 1e21 on.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vusk::internal {

// Compact text, or with `indent` one member or element per line, four
// blanks per level. NaN and infinities have no JSON form: they raise
// "json: unsupported value: NaN" (or +Inf, -Inf). Binary values are written
// as Base64 strings.
std::string EncodeJSON(const nlohmann::ordered_json& value, bool indent = false);

// Appends the text of `value` to `out` as it stands at nesting level
// `depth` of an indented document (depth is ignored without `indent`).
void AppendJSON(std::string& out, const nlohmann::ordered_json& value, bool indent, int depth);
// Appends a JSON string literal with the escapes above.
void AppendJSONString(std::string& out, std::string_view s);

// Standard Base64 (RFC 4648 alphabet, with padding).
std::string Base64(std::string_view bytes);

}  // namespace vusk::internal
