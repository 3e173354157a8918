// ReadUrlEncodedForm: the body in pieces, against ParseQuery of the whole.
#include <cstdint>

#include "net/form.h"
#include "net/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace net;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte sets the limit in steps of 8, so the limit runs from 0 to 2040 bytes; with no
  // input at all, TakeByte gives 0.
  const std::int64_t max_bytes = std::int64_t(fuzz::TakeByte(in)) * 8;
  const std::uint32_t seed = fuzz::TakeByte(in);

  fuzz::PieceReader body(in, seed);
  Values got;
  ozk::Err err;
  try {
    err = ReadUrlEncodedForm(body, got, max_bytes);
  } catch (const ozk::Error& e) {
    // The only failure allowed is the size error, and only when the rest of the body is longer
    // than the limit.
    if (e.Text() != "http: POST too large" || std::int64_t(in.size()) <= max_bytes) fuzz::Fail("unexpected failure");
    return 0;
  }
  if (std::int64_t(in.size()) > max_bytes) fuzz::Fail("limit not applied");
  Values want;
  const ozk::Err want_err = ParseQuery(in, want);
  // The read in pieces must give the same values and the same error text as ParseQuery run on the
  // whole body.
  if (!(got == want) || err.Text() != want_err.Text()) fuzz::Fail("differs from ParseQuery");
  return 0;
}
