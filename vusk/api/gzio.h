// Response compression: a writer that gzips the body it is given, with the
// compressors recycled through a process-wide pool.
#pragma once

#include <memory>
#include <string_view>

#include "net/request.h"
#include "net/response_writer.h"

namespace vusk::api {

class GzipWriter final : public net::ResponseWriter {
 public:
  explicit GzipWriter(net::ResponseWriter& w);
  // Gives the compressor back when Close was not called.
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // The headers of the wrapped writer.
  net::Headers& Header() override { return w_.Header(); }
  // Removes Content-Length (it would count the uncompressed bytes), then
  // passes the status on.
  void WriteHeader(int status) override;
  // A non-empty block goes through the compressor; an empty one straight
  // to the wrapped writer.
  void Write(std::string_view data) override;
  // Sends what the compressor holds so far.
  void Flush() override;

  // Flushes and closes the compressor (which writes the gzip trailer) and
  // gives it back. Failures are reported on standard error
  // ("vusk.api.gz.Flush(): ..." and "vusk.api.gz.Close(): ...") and
  // otherwise ignored.
  void Close();

  // A zlib compressor; recycled through the pool.
  struct Deflater;

 private:
  void Drain(int flush);

  net::ResponseWriter& w_;
  std::unique_ptr<Deflater> z_;
  bool status_ = false;
};

// The compressing writer for a request whose Accept-Encoding mentions gzip
// and whose method is exactly GET (it sets Content-Encoding: gzip); null
// for any other request.
std::unique_ptr<GzipWriter> Gzio(net::ResponseWriter& w, const net::Request& r);

}  // namespace vusk::api
