// URL-encoded form bodies (application/x-www-form-urlencoded).
#pragma once

#include <cstdint>

#include "net/response_writer.h"
#include "net/url.h"
#include "ozk/error.h"

namespace net {

// Reads the whole body and parses it as a query string. A body longer than
// `max_bytes` raises "http: POST too large" (after reading one byte more
// than the limit, no further); failures of the body are raised unchanged; a
// malformed pair raises the failure of ParseQuery.
Values ReadUrlEncodedForm(Reader& body, std::int64_t max_bytes = 10 << 20);

// The same, but a malformed pair is returned instead of raised, with the
// well-formed pairs added to `out`.
ozk::Err ReadUrlEncodedForm(Reader& body, Values& out, std::int64_t max_bytes = 10 << 20);

}  // namespace net
