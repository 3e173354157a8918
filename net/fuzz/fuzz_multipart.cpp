// The multipart reader and ReadMultipartForm. The body is read twice, at
// once and in short pieces with short reads; both must see the same parts,
// data and failure, wherever the reads cut the boundaries.
#include <cstdint>

#include "net/fuzz/fuzz_util.h"
#include "net/multipart.h"

namespace {

// Everything the reader reports, as one text.
std::string Transcript(net::Reader& body, const std::string& boundary, std::size_t read_size) {
  std::string out;
  try {
    net::MultipartReader mr(body, boundary);
    std::string buf(read_size, '\0');
    while (net::Part* p = mr.NextPart()) {
      out += "part " + p->FormName() + "|" + p->FileName() + "\n";
      for (const auto& [k, v] : p->Header().Fields()) out += k + ": " + v + "\n";
      while (const std::size_t n = p->Read(buf)) out.append(buf.data(), n);
      out += "\nend\n";
    }
  } catch (const std::exception& e) {
    out += "error ";
    out += e.what();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace net;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Layout: boundary length, boundary, piece seed, memory limit, body.
  const std::size_t blen = std::min<std::size_t>(fuzz::TakeByte(in) % 72, in.size());
  const std::string boundary(in.substr(0, blen));
  in.remove_prefix(blen);
  const std::uint32_t seed = fuzz::TakeByte(in) | 1;
  const std::int64_t max_memory = fuzz::TakeByte(in);

  fuzz::PieceReader whole(in, 0);
  fuzz::PieceReader pieces(in, seed);
  if (Transcript(whole, boundary, 64 * 1024) != Transcript(pieces, boundary, 1 + seed % 7))
    fuzz::Fail("the cut of the body changed the result");

  fuzz::PieceReader form_body(in, seed);
  try {
    const auto form = ReadMultipartForm(form_body, boundary, max_memory);
    for (const auto& [name, files] : form->file)
      for (const auto& fh : files) {
        auto r = fh.Open();
        std::string buf(4096, '\0');
        std::int64_t n = 0;
        while (const std::size_t got = r->Read(buf)) n += std::int64_t(got);
        if (n != fh.size) fuzz::Fail("file size");
      }
  } catch (const std::exception&) {
  }
  return 0;
}
