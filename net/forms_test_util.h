// Readers for the tests of the form parsers: a body handed out in pieces of
// chosen sizes, and one that fails partway.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "net/response_writer.h"

namespace net::forms_test {

class ChunkReader final : public Reader {
 public:
  // `next_size` gives the most bytes the next Read hands out (at least 1).
  ChunkReader(std::string data, std::function<std::size_t()> next_size)
      : data_(std::move(data)), next_size_(std::move(next_size)) {}

  std::size_t Read(std::span<char> buf) override {
    const std::size_t n = std::min({buf.size(), data_.size() - pos_, std::max<std::size_t>(1, next_size_())});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::function<std::size_t()> next_size_;
};

// How a test body is cut into reads.
enum class Cut { kWhole, kOneByte, kRandom };

inline const char* CutName(Cut c) {
  switch (c) {
    case Cut::kWhole: return "whole";
    case Cut::kOneByte: return "one byte";
    case Cut::kRandom: return "random";
  }
  return "?";
}

inline ChunkReader MakeReader(std::string data, Cut cut, unsigned seed = 1) {
  switch (cut) {
    case Cut::kWhole: return ChunkReader(std::move(data), [] { return std::size_t(-1); });
    case Cut::kOneByte: return ChunkReader(std::move(data), [] { return std::size_t(1); });
    case Cut::kRandom: break;
  }
  return ChunkReader(std::move(data), [rng = std::mt19937(seed)]() mutable {
    return std::uniform_int_distribution<std::size_t>(1, 17)(rng);
  });
}

// What a size-limited body raises; the parsers must let it through as is.
struct LimitExceeded : std::runtime_error {
  LimitExceeded() : std::runtime_error("read limit exceeded") {}
};

// Hands out `good` bytes of 'a', then raises LimitExceeded.
class FailingReader final : public Reader {
 public:
  FailingReader(std::string prefix, std::size_t good_after) : prefix_(std::move(prefix)), good_(good_after) {}
  std::size_t Read(std::span<char> buf) override {
    if (pos_ < prefix_.size()) {
      const std::size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::copy_n(prefix_.data() + pos_, n, buf.data());
      pos_ += n;
      return n;
    }
    if (good_ == 0) throw LimitExceeded();
    const std::size_t n = std::min(buf.size(), good_);
    std::fill_n(buf.data(), n, 'a');
    good_ -= n;
    return n;
  }

 private:
  std::string prefix_;
  std::size_t pos_ = 0;
  std::size_t good_;
};

}  // namespace net::forms_test
