// URL query strings and form values: percent-escaping, parsing and encoding
// with the rules of the web's URL-encoded forms ('+' is a blank in a query).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ozk/error.h"

namespace net {

// Names map to lists of values; names are kept sorted, values in the order
// they were added.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;
  using const_iterator = Map::const_iterator;

  // The first value of the name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the name; an empty list when there is none.
  const std::vector<std::string>& All(std::string_view name) const;
  void Add(std::string name, std::string value);
  // Replaces the values of the name with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);

  // "a=1&b=x+y": names in sorted order, each value escaped with QueryEscape.
  std::string Encode() const;

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  bool operator==(const Values&) const = default;

 private:
  Map map_;
};

// Escapes for a query component: blanks become '+', everything but letters,
// digits and "-_.~" becomes %XX.
std::string QueryEscape(std::string_view s);
// Escapes for one path segment: blanks become %20; ":@&=+$" stay as they are.
std::string PathEscape(std::string_view s);
// Text for HTML element content or a quoted attribute value: & < > " and '
// become character references.
std::string HtmlEscape(std::string_view s);

// The reverse of QueryEscape ('+' is a blank); nothing for a malformed %XX.
std::optional<std::string> QueryUnescape(std::string_view s);
// The reverse of PathEscape ('+' stays); nothing for a malformed %XX.
std::optional<std::string> PathUnescape(std::string_view s);

// Adds the pairs of a query string ("a=1&b=2") to `out`. Malformed pairs are
// skipped; the result is the first failure, "invalid URL escape "%zz"", or
// "invalid semicolon separator in query" when a pair holds a ';' (that one
// wins over an escape failure, as in the reference implementation).
ozk::Err ParseQuery(std::string_view query, Values& out);

// The host of "host:port" or "[ipv6]:port" (brackets removed); a text
// without a port is a host of its own ("[ipv6]" losing its brackets).
std::string_view HostPart(std::string_view hostport);

}  // namespace net
