// Answers to a handler that raised something other than a reply.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/response_writer.h"
#include "ozk/error.h"
#include "vusk/internal/reply.h"

namespace vusk::internal {

// Writes the answer to a raised value and returns the reply it wrote.
using PanicHandler = std::function<Reply(net::ResponseWriter& w, const ozk::Err& raised)>;

// Reports a raised value: its printed form and its stack frames
// ("(file:line) function", innermost first). The default writes the text
// as one line to standard error, then "- <frame>" per frame. Replaced, if
// at all, at start-up.
extern std::function<void(std::string_view text, const std::vector<std::string>& frames)> LogPanic;

// When on, the JSON failure answer carries the raised value's text as data.
// Off by default; switched, if at all, at start-up.
extern std::atomic<bool> ExposePanicText;

// The JSON failure answer: envelope code 500 with the message "Request
// failed due to a technical issue. Please retry later or contact support."
// printed in the language of the response's Content-Language (English when
// that is no language tag), and as data the empty text or, with
// ExposePanicText, the raised value's text.
Reply ApiPanicHandler(net::ResponseWriter& w, const ozk::Err& raised);

// The raw failure answer: status 500 with the raised value's text as
// message (header X-Vusk-Mesg and body).
Reply RawPanicHandler(net::ResponseWriter& w, const ozk::Err& raised);

}  // namespace vusk::internal
