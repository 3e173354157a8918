/*
 * Compresses a response body with gzip by wrapping another response writer, using zlib deflaters
 * recycled through a process-wide pool. Gzio decides per request whether to wrap and sets
 * Content-Encoding. The writer takes a deflater when built and gives it back from Close or its
 * destructor. Write and Flush feed the deflater, and Drain passes each output chunk on, so Close
 * must come last for the gzip trailer to be written.
 */
#include "vusk/api/gzio.h"

#include <zlib.h>

#include <array>

#include "ozk/assert.h"
#include "ozk/logging.h"
#include "vusk/internal/pool.h"

namespace vusk::api {

struct GzipWriter::Deflater {
  Deflater() {
    // 15 + 16: a gzip header and trailer around the deflate stream.
    ozk::Assert(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK,
                "vusk.api.gz: deflateInit2 failed");
  }
  ~Deflater() { deflateEnd(&zs); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  z_stream zs{};
  // Output chunk that Drain reuses; each filled chunk is written to the wrapped writer before
  // deflate is called again.
  std::array<unsigned char, 16 * 1024> out{};
};

namespace {

internal::Pool<GzipWriter::Deflater>& ThePool() {
  static internal::Pool<GzipWriter::Deflater> pool;
  return pool;
}

std::unique_ptr<GzipWriter::Deflater> TakeDeflater() {
  auto d = ThePool().Take();
  // When the pool has nothing to give, a new deflater is built.
  return d ? std::move(d) : std::make_unique<GzipWriter::Deflater>();
}

void PutDeflater(std::unique_ptr<GzipWriter::Deflater> d) {
  // A deflater whose reset fails is not pooled; it is destroyed here, and its destructor ends the
  // stream.
  if (deflateReset(&d->zs) == Z_OK) ThePool().Put(std::move(d));
}

void Report(std::string_view prefix, const std::exception& e) {
  ozk::Stderr()->Write(ozk::Sprintf("%s %s\n", prefix, e.what()));
}

}  // namespace

GzipWriter::GzipWriter(net::ResponseWriter& w) : w_(w), z_(TakeDeflater()) {}

GzipWriter::~GzipWriter() {
  if (z_) PutDeflater(std::move(z_));
}

void GzipWriter::WriteHeader(int status) {
  if (!status_) {
    status_ = true;
    w_.Header().Del("Content-Length");
  }
  w_.WriteHeader(status);
}

void GzipWriter::Drain(int flush) {
  z_stream& zs = z_->zs;
  for (;;) {
    zs.next_out = z_->out.data();
    zs.avail_out = static_cast<uInt>(z_->out.size());
    const int rc = deflate(&zs, flush);
    ozk::Assert(rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR, "gzip: deflate failed (%d)", rc);
    const std::size_t n = z_->out.size() - zs.avail_out;
    if (n > 0) w_.Write(std::string_view(reinterpret_cast<const char*>(z_->out.data()), n));
    // A chunk with room left means deflate had no more output for this flush mode, while a full
    // chunk loops for more; Z_STREAM_END stops once the trailer is out.
    if (zs.avail_out != 0 || rc == Z_STREAM_END) return;
  }
}

void GzipWriter::Write(std::string_view data) {
  if (!status_) WriteHeader(200);
  if (data.empty()) {
    w_.Write(data);
    return;
  }
  ozk::Assert(z_ != nullptr, "gzip: write after close");
  z_stream& zs = z_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  Drain(Z_NO_FLUSH);
  // The stream must not keep pointing into the caller's buffer once Write returns.
  zs.next_in = nullptr;
  zs.avail_in = 0;
}

void GzipWriter::Flush() {
  if (z_) Drain(Z_SYNC_FLUSH);
  w_.Flush();
}

void GzipWriter::Close() {
  if (!z_) return;
  if (!status_) WriteHeader(200);
  try {
    // Each step has its own try, so a failed sync flush still lets the finish be tried, and the
    // deflater goes back to the pool either way.
    Drain(Z_SYNC_FLUSH);
  } catch (const std::exception& e) {
    Report("vusk.api.gz.Flush():", e);
  }
  try {
    Drain(Z_FINISH);
  } catch (const std::exception& e) {
    Report("vusk.api.gz.Close():", e);
  }
  PutDeflater(std::move(z_));
}

std::unique_ptr<GzipWriter> Gzio(net::ResponseWriter& w, const net::Request& r) {
  if (r.Method() != "GET") return nullptr;
  bool gzip = false;
  for (const std::string_view v : r.Header().Values("Accept-Encoding"))
    if (v.find("gzip") != std::string_view::npos) gzip = true;
  if (!gzip) return nullptr;
  auto gw = std::make_unique<GzipWriter>(w);
  w.Header().Set("Content-Encoding", "gzip");
  return gw;
}

}  // namespace vusk::api
