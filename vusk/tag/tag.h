// Tag: a label of an endpoint in the endpoint description, such as
// {"type": "group", "text": "files"}.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vusk::tag {

struct Tag {
  std::string Type;
  std::string Text;

  // A copy with Type replaced.
  Tag WithType(std::string type) const {
    Tag t = *this;
    t.Type = std::move(type);
    return t;
  }
};

inline void to_json(nlohmann::ordered_json& j, const Tag& t) {
  j = nlohmann::ordered_json{{"type", t.Type}, {"text", t.Text}};
}

inline void from_json(const nlohmann::ordered_json& j, Tag& t) {
  t.Type = j.value("type", std::string());
  t.Text = j.value("text", std::string());
}

}  // namespace vusk::tag
