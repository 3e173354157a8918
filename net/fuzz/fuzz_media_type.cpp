// ParseMediaType.
#include <cstdint>

#include "net/fuzz/fuzz_util.h"
#include "net/mime.h"

// Fuzzes ParseMediaType: a success must have a type, the type and every parameter name must be
// lower-case tokens, and the throwing and returning forms must agree on the result or on the
// failure text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace net;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  MediaType mt;
  const ozk::Err err = ParseMediaType(in, mt);
  // Upper case, ';' and bytes up to 0x20 fail; bytes above 0x7f pass, and an empty string passes.
  const auto lower = [](std::string_view s) {
    for (const char c : s)
      if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) <= 0x20 || c == ';') return false;
    return true;
  };
  if (!err && mt.type.empty()) fuzz::Fail("success without a type");
  // Checked after failures as well, so a partial result must also hold.
  if (!lower(mt.type)) fuzz::Fail("type not a lower-case token");
  // A name may be empty: "*0*=x" continues the parameter "".
  for (const auto& [name, value] : mt.params)
    if (!lower(name)) fuzz::Fail("parameter name not a lower-case token");
  try {
    const MediaType again = ParseMediaType(in);
    if (err || again.type != mt.type || again.params != mt.params) fuzz::Fail("the two forms disagree");
  } catch (const ozk::Error& e) {
    if (!err || e.Text() != err.Text()) fuzz::Fail("the two forms disagree on the failure");
  }
  return 0;
}
