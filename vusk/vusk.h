// The HTTP API framework vusk: constructors of the root module.
#pragma once

#include "vusk/internal/reply.h"

namespace vusk {

// A JSON reply with `code` and nothing else set.
inline internal::Reply Reply(int code) { return internal::Reply(code); }

// A raw reply: `code` is the HTTP status and the data is the body.
inline internal::Reply RawReply(int code) { return internal::Reply(code, true); }

}  // namespace vusk
