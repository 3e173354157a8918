// What a handler writes an HTTP answer to. The server implements it over a
// connection; tests use RecordingWriter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "net/headers.h"

namespace net {

class Stream;

// A source of body bytes that is read to its end.
class Reader {
 public:
  virtual ~Reader() = default;
  // Fills up to buf.size() bytes; 0 means the end. Failures are thrown.
  virtual std::size_t Read(std::span<char> buf) = 0;
  // A file descriptor whose remaining bytes are exactly this reader's, so a
  // writer may send them with sendfile; -1 when there is none.
  virtual int Fd() const { return -1; }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header fields sent with the status; changes after the status has
  // been written have no effect.
  virtual Headers& Header() = 0;
  // Sends the status line and the header; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes, sending status 200 first when no status was
  // written. Failures (a peer gone) are thrown.
  virtual void Write(std::string_view data) = 0;
  // Copies a reader to the body; the server sends a large file with
  // sendfile.
  virtual void Copy(Reader& r);
  // Sends what has been written so far (the header with it); the body is
  // then chunked unless Content-Length was set.
  virtual void Flush() {}
  // Hands the connection to the handler, which then speaks on it itself,
  // typically asynchronously after returning (include net/stream.h). A
  // written status and header are sent first; nothing else is. Reads of the
  // stream first return the bytes the server had read beyond the request
  // head. Writers without a connection raise
  // "net: connection take-over not supported".
  virtual Stream TakeOver();

 protected:
  // The size of the reader's regular file; -1 when it reads no regular
  // file.
  static std::int64_t FileSize(const Reader& r);
  // The bytes of the reader's regular file from its offset on; -1 when it
  // reads no regular file. The second form takes the file's size known.
  static std::int64_t FileBytesLeft(const Reader& r);
  static std::int64_t FileBytesLeft(const Reader& r, std::int64_t size);
  // Copies at most `limit` bytes: a file of known length needs no read
  // that only finds its end.
  void CopyAtMost(Reader& r, std::int64_t limit);
};

// Passes everything on to `inner`, and calls `before(status)` once, just
// before the answer's head may go out, with the status it will carry (200
// when body bytes or a flush come first, 101 for a take-over): for wrappers
// that set header fields or note the status.
class HeadWatch final : public ResponseWriter {
 public:
  HeadWatch(ResponseWriter& inner, std::function<void(int status)> before)
      : inner_(inner), before_(std::move(before)) {}

  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  void Copy(Reader& r) override;
  void Flush() override;
  Stream TakeOver() override;

  // Calls the hook now if nothing did yet: the server writes the head of an
  // answer that the handler left empty.
  void Settle() { Before(200); }

 private:
  void Before(int status);

  ResponseWriter& inner_;
  std::function<void(int)> before_;
  bool called_ = false;
};

// Keeps the answer in memory.
class RecordingWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_ += data;
  }

  int Status() const { return status_ == 0 ? 200 : status_; }
  bool StatusWritten() const { return status_ != 0; }
  const std::string& Body() const { return body_; }
  const Headers& Header() const { return header_; }

 private:
  Headers header_;
  int status_ = 0;
  std::string body_;
};

}  // namespace net
