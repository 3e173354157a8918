// One request read from bytes with the server's own HTTP/1.1 parser, the
// way its connections read it, but without a connection: for fuzzing and
// testing the parser on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/request.h"

namespace net {

struct RequestHead {
  // 0 when the head is complete, -1 when it needs more bytes, otherwise the
  // status a connection answers it with (400, 431, 501, 505).
  int status = -1;
  std::unique_ptr<Request> request;  // for status 0, with WantsClose set
  std::size_t head_bytes = 0;        // bytes of the head
  bool chunked = false;
  std::int64_t content_length = 0;  // 0 when chunked or not given
  bool expect_continue = false;
  // A chunked body after the head, decoded as far as the bytes go into
  // buffers of the size given; whether it ended, or broke off malformed.
  std::string body;
  bool body_done = false;
  bool body_malformed = false;
};

// Reads `bytes` with heads of at most `max_header_bytes`, decoding a chunked
// body into buffers of `piece` bytes (at least 1).
RequestHead ReadRequestHead(std::string_view bytes, std::size_t max_header_bytes, std::size_t piece);

}  // namespace net
