// The response recorder: the writer that actions write through. It notes
// the status and the media type of what they write, for the trace.
#pragma once

#include <string>
#include <string_view>

#include "net/response_writer.h"
#include "vusk/internal/reply.h"

namespace vusk::api {

class Responser final : public net::ResponseWriter {
 public:
  explicit Responser(net::ResponseWriter& w) : w_(w) {}

  net::Headers& Header() override { return w_.Header(); }
  // The first call notes the code and the Content-Type at that moment;
  // every call is passed on.
  void WriteHeader(int code) override;
  // Writes status 200 first when no status was written.
  void Write(std::string_view data) override;
  void Copy(net::Reader& r) override;
  void Flush() override { w_.Flush(); }
  net::Stream TakeOver() override;
  net::ResponseWriter& Unwrap() { return w_; }

  // A raw reply with the noted code and media type and the code's reason
  // phrase as message; code 0 and no message when nothing was written.
  internal::Reply Reply() const;

 private:
  net::ResponseWriter& w_;
  std::string contentType_;
  int statusCode_ = 0;
  bool wroteHeader_ = false;
};

}  // namespace vusk::api
