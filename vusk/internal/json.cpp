/*
 * Turns nlohmann ordered_json values into JSON text by walking them by hand, so strings, floats
 * and layout follow the rules in the header. AppendValue recurses through arrays and objects,
 * carrying the nesting depth for indentation; strings go through AppendString, which checks each
 * multi-byte sequence with Utf8Length, and floats through AppendFloat. A NaN or infinity raises
 * partway through, leaving `out` partly written. Binary values become Base64 strings via OpenSSL's
 * EVP_EncodeBlock.
 */
#include "vusk/internal/json.h"

#include <openssl/evp.h>

#include <charconv>
#include <cmath>
#include <cstdint>

#include "ozk/assert.h"

namespace vusk::internal {
namespace {

using Json = nlohmann::ordered_json;

// Length of the valid UTF-8 sequence at s[i] (a lead byte of 0x80 or more),
// or 0 when the bytes there are not one.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // Lead bytes 0xC0, 0xC1 and anything above 0xF4 are never valid, so they fall to the else
  // branch; "\xE2\x82\xAC" gives 3.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The narrowed second-byte ranges reject overlong forms after E0 and F0, surrogates after ED,
    // and code points above U+10FFFF after F4.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as invalid.
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendFloat(std::string& out, double f) {
  if (std::isnan(f)) ozk::Raise("json: unsupported value: NaN");
  if (std::isinf(f)) ozk::Raise(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  const double a = std::fabs(f);
  // Zero stays in fixed form, and fixed to_chars gives the shortest digits, so 2.0 is "2" and 1e20
  // is "100000000000000000000".
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  // 1e-07 is written 1e-7.
  const std::size_t n = text.size();
  // Scientific to_chars writes "1e-07": n is 5, text[1..3] are "e-0", and erasing index 3 gives
  // "1e-7". Positive exponents such as "1e+21" and three-digit ones are left as written.
  if (exp && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  out += text;
}

void NewLine(std::string& out, bool indent, int depth) {
  if (!indent) return;
  out += '\n';
  out.append(std::size_t(depth) * 4, ' ');
}

void AppendValue(std::string& out, const Json& v, bool indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      // Integer kinds print exactly, never through a double.
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      AppendFloat(out, v.get<double>());
      return;
    case Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary: {
      const auto& b = v.get_binary();
      AppendString(out, Base64(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
      return;
    }
    case Json::value_t::array: {
      // Empty containers stay on one line even when indenting.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        NewLine(out, indent, depth + 1);
        AppendValue(out, e, indent, depth + 1);
      }
      NewLine(out, indent, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        NewLine(out, indent, depth + 1);
        AppendString(out, key);
        // The colon gets a following space only in indented output.
        out += indent ? ": " : ":";
        AppendValue(out, e, indent, depth + 1);
      }
      NewLine(out, indent, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string EncodeJSON(const nlohmann::ordered_json& value, bool indent) {
  std::string out;
  AppendValue(out, value, indent, 0);
  return out;
}

void AppendJSON(std::string& out, const nlohmann::ordered_json& value, bool indent, int depth) {
  AppendValue(out, value, indent, depth);
}

void AppendJSONString(std::string& out, std::string_view s) { AppendString(out, s); }

std::string Base64(std::string_view bytes) {
  // Four characters per started group of three bytes plus one for the terminating NUL
  // EVP_EncodeBlock writes; 5 bytes give a buffer of 9, n is 8, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(std::size_t(n));
  return out;
}

}  // namespace vusk::internal
