/*
 * Converts parameter, reply and endpoint descriptions to ordered JSON, adding members in field
 * order and leaving out empty ones.
 */
#include "vusk/description.h"

#include "ozk/assert.h"

namespace vusk {

void to_json(nlohmann::ordered_json& j, const ParamSpec& s) {
  j = nlohmann::ordered_json::object();
  if (s.Default) j["default"] = *s.Default;
  j["name"] = s.Name;
  j["type"] = s.Type;
  if (!s.Rules.empty()) j["rules"] = s.Rules;
  if (!s.Help.empty()) j["help"] = s.Help;
  // Written even when false, unlike the optional members above.
  j["required"] = s.Required;
}

void to_json(nlohmann::ordered_json& j, const ReplyDesc& d) {
  // The reply marshals itself to text, which is parsed back so that "spec" nests as JSON rather
  // than as a string.
  auto [text, err] = d.Spec.MarshalJSON();
  ozk::Assert(err);
  j = nlohmann::ordered_json::object();
  j["spec"] = nlohmann::ordered_json::parse(text);
  j["mime"] = d.Mime;
  j["raw"] = d.Raw;
}

void to_json(nlohmann::ordered_json& j, const ApiSpec& s) {
  j = nlohmann::ordered_json::object();
  if (!s.Tags.empty()) j["tags"] = s.Tags;
  j["endpoint"] = s.Endpoint;
  j["method"] = s.Method;
  if (!s.Help.empty()) j["help"] = s.Help;
  if (!s.Params.empty()) j["params"] = s.Params;
  if (!s.Output.empty()) j["output"] = s.Output;
}

}  // namespace vusk
