// multipart/form-data bodies (RFC 2046, RFC 7578): a streaming reader of the
// parts and the reading of a whole form, with large files kept in
// temporary files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/headers.h"
#include "net/mime.h"
#include "net/response_writer.h"
#include "net/url.h"

namespace net {

namespace detail {
class MultipartStream;
}

// One part of a multipart body. Read streams its data and raises
// "unexpected EOF" when the body ends before the next boundary.
class Part final : public Reader {
 public:
  const Headers& Header() const { return header_; }
  // The name parameter of a "form-data" Content-Disposition, else "".
  std::string FormName() const;
  // The last path element of the filename parameter ("../a/b.txt" gives
  // "b.txt"; only '/' separates elements), or "" when there is none.
  std::string FileName() const;

  std::size_t Read(std::span<char> buf) override;

 private:
  friend class MultipartReader;
  enum class End : unsigned char { kNo, kBoundary, kTruncated };

  explicit Part(detail::MultipartStream& stream) : stream_(stream) {}
  // Works out how many buffered bytes are data, reading more when that
  // cannot be told yet.
  void Scan();
  void Drain();

  detail::MultipartStream& stream_;
  Headers header_;
  MediaType disposition_;
  std::int64_t total_ = 0;  // data bytes handed out
  std::size_t ready_ = 0;   // buffered bytes known to be data
  End end_ = End::kNo;      // what follows the ready bytes
};

// Reads the parts of a body one after another with a bounded buffer (64 KiB),
// whatever the size of the parts. A part's header block is limited to 10 KiB
// and 100 fields ("multipart: message too large").
class MultipartReader {
 public:
  MultipartReader(Reader& body, std::string boundary);
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next part, or nullptr after the closing boundary. The data left in
  // the previous part is skipped, and that part is gone. Malformed input
  // raises, e.g. "multipart: NextPart: EOF" for a body that ends without
  // its closing boundary; failures of the body are raised unchanged.
  Part* NextPart();

 private:
  std::unique_ptr<detail::MultipartStream> stream_;
  std::unique_ptr<Part> part_;
  int parts_read_ = 0;
  bool done_ = false;
};

class MultipartForm;

// Reads a whole multipart/form-data body. Parts without a form name are
// skipped. Text fields together may take `max_memory` + 10 MiB, beyond
// which "multipart: message too large" is raised (so it is for more than
// 1000 parts). A file's content stays in memory while it fits into what is
// left of `max_memory`; otherwise it goes to a temporary file (mode 0600)
// in `temp_dir`, by default TMPDIR or /tmp, removed with the form.
std::unique_ptr<MultipartForm> ReadMultipartForm(Reader& body, std::string_view boundary, std::int64_t max_memory,
                                                 std::string_view temp_dir = {});

// A file part of a form.
struct FileHeader {
  std::string filename;  // as Part::FileName
  Headers header;
  std::int64_t size = 0;

  // The content, from memory or from the temporary file (whose descriptor
  // the reader offers). The temporary file lives as long as its form.
  std::unique_ptr<Reader> Open() const;

 private:
  friend std::unique_ptr<MultipartForm> ReadMultipartForm(Reader&, std::string_view, std::int64_t, std::string_view);
  std::shared_ptr<const std::string> content_;
  std::string temp_path_;  // empty when the content is in memory
};

class MultipartForm {
 public:
  MultipartForm() = default;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;
  ~MultipartForm();

  Values value;
  std::map<std::string, std::vector<FileHeader>, std::less<>> file;

  // Removes the temporary files.
  void RemoveAll();

 private:
  friend std::unique_ptr<MultipartForm> ReadMultipartForm(Reader&, std::string_view, std::int64_t, std::string_view);
  std::vector<std::string> temp_files_;
};

}  // namespace net
