/*
 * Builds the JSON body of an upload reply and sends it, keeping the reply's code only inside the
 * body and in the what() text.
 */
#include "zupo/reply.h"

#include <unistd.h>

#include "net/response_writer.h"
#include "ozk/format.h"

namespace zupo {

Reply::Reply(int code, std::string mesg, nlohmann::ordered_json data)
    : data_(std::move(data)), mesg_(std::move(mesg)), code_(code), text_(ozk::Sprintf("HTTP/%d %s", code_, mesg_)) {}

std::string Reply::JSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!data_.is_null()) j["data"] = data_;
  j["mesg"] = mesg_;
  j["code"] = code_;
  // Texts from outside (file names) may hold invalid UTF-8: replace it
  // rather than fail.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void Reply::Emit(net::ResponseWriter& w) const {
  try {
    const std::string body = JSON();
    w.Header().Set("Content-Type", "application/json");
    // The HTTP status is always 200; the reply's own code travels in the JSON "code" field.
    w.WriteHeader(200);
    w.Write(body);
  } catch (const std::exception& e) {
    const std::string line = ozk::Sprintf("zupo:reply.Emit: %s\n", e.what());
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
}

}  // namespace zupo
