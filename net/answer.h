// Pieces of an HTTP answer that the HTTP/1.1 and HTTP/2 servers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/headers.h"
#include "net/response_writer.h"

namespace net {

// The Date header's value for now, made once a second per thread; valid
// until the thread's next call.
std::string_view HttpDate();

// False for statuses whose answers carry no body (1xx, 204, 304).
bool BodyAllowed(int status);

// The media type of a body nobody named, from its first bytes: HTML, a few
// well-known formats, UTF-8 text or bytes.
std::string_view SniffType(std::string_view body);

// The answer's state as both servers keep it: the header and status the
// handler sets, the body bytes held back before the head goes out, and the
// count of body bytes against a declared Content-Length.
class AnswerWriter : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status < 100 || status > 999 ? 500 : status;
  }
  bool Committed() const { return committed_; }
  // Forgets an answer that has not gone out yet.
  void Reset() {
    header_.clear();
    status_ = 0;
    pend_.clear();
    written_ = 0;
  }

 protected:
  // Room for what an answer usually carries: its own fields, the security
  // and caching ones, the length.
  explicit AnswerWriter(bool head) : head_(head) { header_.Reserve(12); }

  bool NoBody() const { return head_ || !BodyAllowed(status_); }
  // Counts body bytes; more than the declared Content-Length raises.
  void Count(std::size_t n);
  // Starts committing the head: the status (200 when none was written) and
  // the declared Content-Length (an invalid one is dropped). Returns
  // whether the status allows a body; one that does not loses its length.
  bool BeginCommit();
  // Names the body's type from the held-back bytes when nobody did.
  void SniffContentType(bool body_ok);
  // Sets Content-Length to the known length of what is about to be copied,
  // when nothing has gone out yet and the handler set none.
  void DeclareLength(std::int64_t n) {
    if (!committed_ && pend_.empty() && written_ == 0 && !header_.Has("Content-Length"))
      header_.Set("Content-Length", std::to_string(n));
  }

  const bool head_;  // the request was HEAD
  Headers header_;
  int status_ = 0;
  bool committed_ = false;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::string pend_;  // body bytes not sent yet
};

}  // namespace net
