// The endpoint description: a JSON-ready account of each endpoint's
// methods, parameters and example replies, for documentation.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vusk/internal/reply.h"

namespace vusk {

struct ParamSpec {
  std::optional<std::string> Default;
  std::string Name;
  // "string" or "int".
  std::string Type;
  // One list of paragraphs per checker.
  std::vector<std::vector<std::string>> Rules;
  std::vector<std::string> Help;
  bool Required = false;
};

struct ReplyDesc {
  internal::Reply Spec;
  // "application/json" for a JSON reply, the raw reply's media type else.
  std::string Mime;
  bool Raw = false;
};

struct ApiSpec {
  std::map<std::string, std::vector<std::string>> Tags;
  std::string Endpoint;
  std::string Method;
  std::vector<std::string> Help;
  std::vector<ParamSpec> Params;
  std::vector<ReplyDesc> Output;
};

// JSON members in field order; empty lists and maps and a missing default
// are left out ("required" is always there). A reply is its JSON form: the
// envelope, or the description of a raw reply.
void to_json(nlohmann::ordered_json& j, const ParamSpec& s);
void to_json(nlohmann::ordered_json& j, const ReplyDesc& d);
void to_json(nlohmann::ordered_json& j, const ApiSpec& s);

}  // namespace vusk
