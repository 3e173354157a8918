/*
 * Passes every call on to the wrapped writer and records, on the first WriteHeader, the status and
 * the Content-Type header present at that moment. Write and Copy write 200 first when no status
 * was written, so the recorded code also covers implicit replies. A Content-Type set after the
 * first WriteHeader is not seen by Reply.
 */
#include "vusk/api/responser.h"

#include "net/status.h"
#include "net/stream.h"
#include "vusk/internal/text.h"

namespace vusk::api {

void Responser::WriteHeader(int code) {
  if (!wroteHeader_) {
    wroteHeader_ = true;
    statusCode_ = code;
    contentType_ = std::string(w_.Header().Get("Content-Type"));
  }
  w_.WriteHeader(code);
}

void Responser::Write(std::string_view data) {
  if (!wroteHeader_) WriteHeader(200);
  w_.Write(data);
}

void Responser::Copy(net::Reader& r) {
  if (!wroteHeader_) WriteHeader(200);
  w_.Copy(r);
}

net::Stream Responser::TakeOver() { return w_.TakeOver(); }

internal::Reply Responser::Reply() const {
  internal::Reply r(statusCode_, true);
  r.WithMimeType(contentType_);
  if (statusCode_ != 0) r.WithHelp(std::string(net::StatusText(statusCode_)));
  return r;
}

}  // namespace vusk::api
