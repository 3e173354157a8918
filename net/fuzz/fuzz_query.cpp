// ParseQuery, Values::Encode and the escaping functions.
#include <cstdint>

#include "net/fuzz/fuzz_util.h"
#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace net;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  Values v;
  (void)ParseQuery(in, v);
  // Whatever was parsed encodes to a query that parses back to the same.
  Values back;
  if (ParseQuery(v.Encode(), back)) fuzz::Fail("Encode gave a malformed query");
  if (!(back == v)) fuzz::Fail("Encode and ParseQuery disagree");

  if (QueryUnescape(QueryEscape(in)) != in) fuzz::Fail("QueryEscape round trip");
  if (PathUnescape(PathEscape(in)) != in) fuzz::Fail("PathEscape round trip");
  if (const auto q = QueryUnescape(in); q && QueryUnescape(QueryEscape(*q)) != *q) fuzz::Fail("QueryUnescape");
  (void)PathUnescape(in);
  return 0;
}
