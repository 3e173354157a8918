// ReadCookies over Cookie header lines, and Cookie::String of what it found.
#include <cstdint>

#include "net/cookie.h"
#include "net/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace net;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line is the name filter; every other line is a Cookie field.
  const std::size_t nl = in.find('\n');
  const std::string_view filter = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  Headers h;
  while (!in.empty()) {
    const std::size_t end = in.find('\n');
    h.Add("Cookie", std::string(in.substr(0, end)));
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
  }

  for (const auto& c : ReadCookies(h, filter)) {
    if (!filter.empty() && c.name != filter) fuzz::Fail("filter not applied");
    // A cookie that was read is written so that it reads back the same.
    Headers again;
    again.Add("Cookie", c.String());
    const auto back = ReadCookies(again);
    if (back.size() != 1 || back[0].name != c.name || back[0].value != c.value) fuzz::Fail("String round trip");
  }
  (void)ReadCookies(h);
  return 0;
}
