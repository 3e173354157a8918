// Helpers shared by the fuzz targets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/response_writer.h"

namespace net::fuzz {

// A failed property: print it and stop, so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

// Takes one byte from the front of `in` (0 when it is empty).
inline std::uint8_t TakeByte(std::string_view& in) {
  if (in.empty()) return 0;
  const auto b = static_cast<std::uint8_t>(in.front());
  in.remove_prefix(1);
  return b;
}

// Hands out a body in pieces whose sizes follow from `seed`: 0 gives the
// whole body at once, anything else short pieces of 1 to 16 bytes.
class PieceReader final : public Reader {
 public:
  PieceReader(std::string_view data, std::uint32_t seed) : data_(data), state_(seed) {}
  std::size_t Read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), data_.size());
    if (state_ != 0) {
      state_ = state_ * 1103515245u + 12345u;
      n = std::min<std::size_t>(n, 1 + (state_ >> 16) % 16);
    }
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::uint32_t state_;
};

}  // namespace net::fuzz
