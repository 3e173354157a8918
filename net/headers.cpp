/*
 * Keeps header fields in one vector in arrival order. Names are put in canonical form when stored,
 * and every lookup compares them with ASCII case folding, so a stored name and a queried name need
 * not be spelled the same. Set removes all fields with the same name and then appends one; Add
 * only appends, so repeated names stay as separate fields that Values returns in order.
 */
#include "net/headers.h"

#include <algorithm>
#include <array>

namespace net {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// Filled in at compile time: digits, letters of both cases and the listed punctuation are true,
// and every other byte, including all bytes above 127, is false.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool TokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Only A-Z are folded, so every other byte must match exactly; strings of different sizes are
  // unequal before any byte is compared.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (!TokenChar(c)) return std::string(name);  // not a token: left as it came
    c = upper ? Upper(c) : Lower(c);
    // Only the first character and each one after a hyphen are upper-cased; for example
    // "x-FOO-bar" becomes "X-Foo-Bar", because the hyphen itself goes through Lower unchanged and
    // sets `upper` for the next character.
    upper = c == '-';
  }
  return out;
}

void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

// The view points into the stored value, so it is only valid until that field is removed or the
// vector grows.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return f.second;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) out.push_back(f.second);
  return out;
}

}  // namespace net
