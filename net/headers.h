// HTTP header fields: names compare without regard to case and are stored in
// canonical form (X-Vusk-Mesg); fields keep their order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

// "content-type" -> "Content-Type"; names with characters outside the
// token set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

bool EqualFold(std::string_view a, std::string_view b);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  // The first value of the name, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }
  // Room for `n` fields without growing.
  void Reserve(std::size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;
};

}  // namespace net
