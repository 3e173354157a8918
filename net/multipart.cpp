#include "net/multipart.h"

#include <fcntl.h>
#include <string.h>  // memmem, memrchr
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include "net/file_reader.h"
#include "ozk/assert.h"
#include "safefs/safefs.h"
#include "ozk/format.h"

namespace net {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// The longest line looked at between parts, as in the reference reader.
constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxHeaderBytes = 10 * 1024;
constexpr int kMaxHeaderFields = 100;
constexpr int kMaxFormParts = 1000;
constexpr std::int64_t kValueAllowance = 10 << 20;
constexpr std::size_t kCopyBlock = 32 * 1024;

[[noreturn]] void TooLarge() { throw ozk::Error("multipart: message too large"); }
[[noreturn]] void UnexpectedEof() { throw ozk::Error("unexpected EOF"); }

bool TokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Field values may hold any byte but control characters other than tab.
bool ValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// A line without its "\n" or "\r\n".
std::string_view Chomp(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(line.ends_with("\r\n") ? 2 : 1);
  return line;
}

class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  std::size_t Read(std::span<char> buf) override {
    if (!data_) return 0;
    const std::size_t n = std::min(buf.size(), data_->size() - pos_);
    std::copy_n(data_->data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::shared_ptr<const std::string> data_;
  std::size_t pos_ = 0;
};

}  // namespace

namespace detail {

// The buffered body and the boundary texts shared by a reader and its parts.
class MultipartStream {
 public:
  MultipartStream(Reader& src, std::string_view boundary)
      : src_(src), buf_(std::make_unique_for_overwrite<char[]>(kBufferSize)),
        delims_("\r\n--" + std::string(boundary) + "--"), boundary_empty_(boundary.empty()) {}

  std::string_view Buffered() const { return {buf_.get() + begin_, end_ - begin_}; }
  void Consume(std::size_t n) { begin_ += n; }
  bool Eof() const { return eof_; }

  // Reads once from the body, after the buffered bytes; sets Eof at its end.
  void Fill() {
    if (eof_) return;
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (kBufferSize - end_ < kMaxLine) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    ozk::Assert(end_ < kBufferSize, "multipart: buffer overrun");
    const std::size_t n = src_.Read(std::span<char>(buf_.get() + end_, kBufferSize - end_));
    if (n == 0) eof_ = true;
    end_ += std::min(n, kBufferSize - end_);
  }

  // Buffers at least `n` bytes unless the body ends first.
  std::string_view Need(std::size_t n) {
    while (end_ - begin_ < n && !eof_) Fill();
    return Buffered();
  }

  bool BoundaryEmpty() const { return boundary_empty_; }
  // "\r\n", or "\n" for a body that uses bare line feeds.
  std::string_view Nl() const { return std::string_view(delims_).substr(nl_offset_, 2 - nl_offset_); }
  // Nl + "--" + boundary: what ends a part's data.
  std::string_view NlDashBoundary() const {
    return std::string_view(delims_).substr(nl_offset_, delims_.size() - 2 - nl_offset_);
  }
  std::string_view DashBoundary() const { return std::string_view(delims_).substr(2, delims_.size() - 4); }
  std::string_view DashBoundaryDash() const { return std::string_view(delims_).substr(2); }
  void UseBareLineFeeds() { nl_offset_ = 1; }

 private:
  Reader& src_;
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  const std::string delims_;  // "\r\n--" boundary "--"
  const bool boundary_empty_;
  std::size_t nl_offset_ = 0;
};

}  // namespace detail

namespace {

// Whether `buf`, which begins with `prefix` ("--boundary" or
// "\r\n--boundary"), is a boundary: +1 when the prefix is followed by "--",
// a blank, a tab, a line end or the end of the body; -1 when by anything
// else ("--boundaryX" is data); 0 when more bytes are needed to tell.
int MatchAfterPrefix(std::string_view buf, std::size_t prefix, bool eof) {
  if (buf.size() == prefix) return eof ? +1 : 0;
  const char c = buf[prefix];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  if (c == '-') {
    if (buf.size() == prefix + 1) return eof ? -1 : 0;
    if (buf[prefix + 1] == '-') return +1;
  }
  return -1;
}

}  // namespace

void Part::Scan() {
  while (ready_ == 0 && end_ == End::kNo) {
    const std::string_view buf = stream_.Buffered();
    const std::string_view dash = stream_.DashBoundary();
    const std::string_view nl_dash = stream_.NlDashBoundary();
    const bool eof = stream_.Eof();
    const End at_eof = eof ? End::kTruncated : End::kNo;
    const auto set = [&](std::size_t n, End end) {
      ready_ = n;
      end_ = end;
    };
    if (total_ == 0 && buf.starts_with(dash)) {
      // A part with no data may meet the boundary right after its header.
      switch (MatchAfterPrefix(buf, dash.size(), eof)) {
        case -1: set(dash.size(), End::kNo); continue;
        case +1: set(0, End::kBoundary); continue;
      }
    } else if (total_ == 0 && dash.starts_with(buf)) {
      set(0, at_eof);
    } else if (const void* hit = memmem(buf.data(), buf.size(), nl_dash.data(), nl_dash.size())) {
      const std::size_t i = std::size_t(static_cast<const char*>(hit) - buf.data());
      switch (MatchAfterPrefix(buf.substr(i), nl_dash.size(), eof)) {
        case -1: set(i + nl_dash.size(), End::kNo); break;
        case 0: set(i, End::kNo); break;
        case +1: set(i, End::kBoundary); break;
      }
    } else if (nl_dash.starts_with(buf)) {
      set(0, at_eof);
    } else {
      // Everything before the last line end is data, and so is the rest
      // unless it may be the start of a boundary split across reads.
      const void* last = memrchr(buf.data(), nl_dash.front(), buf.size());
      const std::size_t i = last ? std::size_t(static_cast<const char*>(last) - buf.data()) : buf.size();
      if (last && nl_dash.starts_with(buf.substr(i))) set(i, End::kNo);
      else set(buf.size(), at_eof);
    }
    if (ready_ == 0 && end_ == End::kNo) stream_.Fill();
  }
}

std::size_t Part::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  Scan();
  if (ready_ == 0) {
    if (end_ == End::kTruncated) UnexpectedEof();
    return 0;
  }
  const std::size_t n = std::min(buf.size(), ready_);
  std::copy_n(stream_.Buffered().data(), n, buf.data());
  stream_.Consume(n);
  ready_ -= n;
  total_ += std::int64_t(n);
  return n;
}

void Part::Drain() {
  for (;;) {
    Scan();
    if (ready_ == 0) return;  // a truncated body shows when the next part is looked for
    stream_.Consume(ready_);
    total_ += std::int64_t(ready_);
    ready_ = 0;
  }
}

std::string Part::FormName() const {
  if (disposition_.type != "form-data") return "";
  const auto it = disposition_.params.find("name");
  return it == disposition_.params.end() ? "" : it->second;
}

std::string Part::FileName() const {
  const auto it = disposition_.params.find("filename");
  if (it == disposition_.params.end() || it->second.empty()) return "";
  // A sender's directories are no business of ours.
  std::string_view name = it->second;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return "/";
  return std::string(name.substr(name.rfind('/') + 1));
}

MultipartReader::MultipartReader(Reader& body, std::string boundary)
    : stream_(std::make_unique<detail::MultipartStream>(body, boundary)) {}

MultipartReader::~MultipartReader() = default;

namespace {

// One line of at most kMaxLine bytes with its line end; at the end of the
// body, what is left. `eof` tells the two apart.
std::string ReadLine(detail::MultipartStream& s, bool& eof) {
  for (std::size_t searched = 0;;) {
    const std::string_view buf = s.Buffered();
    const std::size_t limit = std::min(buf.size(), kMaxLine);
    if (const void* nl = std::memchr(buf.data() + searched, '\n', limit - searched)) {
      const std::size_t n = std::size_t(static_cast<const char*>(nl) - buf.data()) + 1;
      std::string line(buf.substr(0, n));
      s.Consume(n);
      eof = false;
      return line;
    }
    searched = limit;
    if (buf.size() >= kMaxLine) throw ozk::Error("multipart: NextPart: bufio: buffer full");
    if (s.Eof()) {
      std::string line(buf);
      s.Consume(buf.size());
      eof = true;
      return line;
    }
    s.Fill();
  }
}

bool IsFinalBoundary(const detail::MultipartStream& s, std::string_view line) {
  if (!line.starts_with(s.DashBoundaryDash())) return false;
  const std::string_view rest = SkipBlanks(line.substr(s.DashBoundaryDash().size()));
  return rest.empty() || rest == s.Nl();
}

bool IsDelimiterLine(detail::MultipartStream& s, std::string_view line, int parts_read) {
  if (!line.starts_with(s.DashBoundary())) return false;
  const std::string_view rest = SkipBlanks(line.substr(s.DashBoundary().size()));
  // Some senders end lines with a bare line feed; the first delimiter
  // line tells.
  if (parts_read == 0 && rest == "\n") s.UseBareLineFeeds();
  return rest == s.Nl();
}

// Reads a header block up to its blank line: "Name: value" fields, folded
// lines joined with a blank.
class HeaderReader {
 public:
  explicit HeaderReader(detail::MultipartStream& s) : s_(s) {}

  void Read(Headers& out) {
    const std::string_view first = s_.Need(1);
    if (first.empty()) UnexpectedEof();
    if (first.front() == ' ' || first.front() == '\t') {
      throw ozk::Error("malformed MIME header initial line: " + std::string(Chomp(Line()).substr(0, 80)));
    }
    for (int fields = 0;;) {
      std::string line(Chomp(Line()));
      if (line.empty()) return;
      if (line.find(':') == std::string::npos) throw ozk::Errorf("malformed MIME header: missing colon: %q", line);
      std::string kv(TrimBlanks(line));
      while (NextIsBlank()) {
        while (NextIsBlank()) Take(1);
        kv += ' ';
        kv += TrimBlanks(Chomp(Line()));
      }
      const std::size_t colon = kv.find(':');
      const std::string_view key = std::string_view(kv).substr(0, colon);
      const std::string_view value = std::string_view(kv).substr(colon + 1);
      if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return TokenChar(c); }) ||
          !std::all_of(value.begin(), value.end(), [](char c) { return ValueByte(c); })) {
        throw ozk::Error("malformed MIME header line: " + kv);
      }
      if (++fields > kMaxHeaderFields) TooLarge();
      out.Add(key, std::string(SkipBlanks(value)));
    }
  }

 private:
  // The next line with its line end; the whole block counts against
  // kMaxHeaderBytes.
  std::string_view Line() {
    for (std::size_t searched = 0;;) {
      const std::string_view buf = s_.Buffered();
      if (const void* nl = std::memchr(buf.data() + searched, '\n', buf.size() - searched)) {
        return Take(std::size_t(static_cast<const char*>(nl) - buf.data()) + 1);
      }
      searched = buf.size();
      if (used_ + buf.size() > kMaxHeaderBytes) TooLarge();
      if (s_.Eof()) UnexpectedEof();
      s_.Fill();
    }
  }

  bool NextIsBlank() {
    const std::string_view buf = s_.Need(1);
    return !buf.empty() && (buf.front() == ' ' || buf.front() == '\t');
  }

  std::string_view Take(std::size_t n) {
    used_ += n;
    if (used_ > kMaxHeaderBytes) TooLarge();
    const std::string_view taken = s_.Buffered().substr(0, n);
    s_.Consume(n);
    return taken;
  }

  detail::MultipartStream& s_;
  std::size_t used_ = 0;
};

}  // namespace

Part* MultipartReader::NextPart() {
  if (part_) {
    part_->Drain();
    part_.reset();
  }
  if (done_) return nullptr;
  if (stream_->BoundaryEmpty()) throw ozk::Error("multipart: boundary is empty");
  bool expect_part = false;
  for (;;) {
    bool eof = false;
    const std::string line = ReadLine(*stream_, eof);
    if (eof && IsFinalBoundary(*stream_, line)) {
      done_ = true;
      return nullptr;
    }
    if (eof) throw ozk::Error("multipart: NextPart: EOF");
    if (IsDelimiterLine(*stream_, line, parts_read_)) {
      ++parts_read_;
      auto part = std::unique_ptr<Part>(new Part(*stream_));
      HeaderReader(*stream_).Read(part->header_);
      // A malformed disposition counts as none.
      if (ParseMediaType(part->header_.Get("Content-Disposition"), part->disposition_))
        part->disposition_.params.clear();
      part_ = std::move(part);
      return part_.get();
    }
    if (IsFinalBoundary(*stream_, line)) {
      done_ = true;
      return nullptr;
    }
    if (expect_part) throw ozk::Errorf("multipart: expecting a new Part; got line %q", line);
    if (parts_read_ == 0) continue;  // the preamble
    if (line == stream_->Nl()) {
      // The line end that belongs to the boundary after a part's data.
      expect_part = true;
      continue;
    }
    throw ozk::Errorf("multipart: unexpected line in Next(): %q", line);
  }
}

std::unique_ptr<Reader> FileHeader::Open() const {
  if (temp_path_.empty()) return std::make_unique<MemoryReader>(content_);
  const int fd = ::open(temp_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  ozk::Sys(fd, "open " + temp_path_);
  return std::make_unique<FileReader>(fd, temp_path_);
}

MultipartForm::~MultipartForm() { RemoveAll(); }

void MultipartForm::RemoveAll() {
  for (const auto& path : temp_files_) ::unlink(path.c_str());
  temp_files_.clear();
}

namespace {

// Appends up to `limit` bytes of `r` to `out` through `block`; returns how
// many.
std::int64_t ReadUpTo(Reader& r, std::string& out, std::int64_t limit, std::span<char> block) {
  std::int64_t total = 0;
  while (total < limit) {
    const auto want = std::size_t(std::min<std::int64_t>(std::int64_t(block.size()), limit - total));
    const std::size_t n = r.Read(block.first(want));
    if (n == 0) break;
    out.append(block.data(), n);
    total += std::int64_t(n);
  }
  return total;
}

// The memory a part's header is charged with, as the reference reader counts.
std::int64_t HeaderCost(const Headers& h) {
  std::int64_t size = 400;
  std::set<std::string_view> names;
  for (const auto& [name, value] : h.Fields()) {
    if (names.insert(name).second) size += std::int64_t(name.size()) + 200;
    size += std::int64_t(value.size());
  }
  return size;
}

std::string TempDir(std::string_view dir) {
  if (!dir.empty()) return std::string(dir);
  const char* env = std::getenv("TMPDIR");
  return env && *env ? env : "/tmp";
}

}  // namespace

std::unique_ptr<MultipartForm> ReadMultipartForm(Reader& body, std::string_view boundary, std::int64_t max_memory,
                                                 std::string_view temp_dir) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kEntryCost = 200, kFileHeaderCost = 100;
  auto form = std::make_unique<MultipartForm>();
  // File contents in memory may take `max_memory`; everything kept in
  // memory, contents, texts and bookkeeping, 10 MiB more.
  std::int64_t file_memory = max_memory == kMax ? kMax - 1 : max_memory;
  std::int64_t memory;
  if (max_memory > kMax - kValueAllowance) memory = kMax;
  else memory = std::max<std::int64_t>(max_memory + kValueAllowance, 0);

  MultipartReader reader(body, std::string(boundary));
  const auto block_memory = std::make_unique_for_overwrite<char[]>(kCopyBlock);
  const std::span<char> block(block_memory.get(), kCopyBlock);
  for (int parts = 0;; ++parts) {
    Part* part = reader.NextPart();
    if (!part) break;
    if (parts >= kMaxFormParts) TooLarge();
    std::string name = part->FormName();
    if (name.empty()) continue;
    std::string filename = part->FileName();
    memory -= std::int64_t(name.size()) + kEntryCost;
    if (memory < 0) TooLarge();

    std::string data;
    if (filename.empty()) {
      memory -= ReadUpTo(*part, data, memory + 1, block);
      if (memory < 0) TooLarge();
      form->value.Add(std::move(name), std::move(data));
      continue;
    }

    memory -= HeaderCost(part->Header()) + kEntryCost + kFileHeaderCost;
    if (memory < 0) TooLarge();
    FileHeader fh;
    fh.filename = std::move(filename);
    fh.header = part->Header();
    const std::int64_t n = ReadUpTo(*part, data, file_memory + 1, block);
    if (n > file_memory) {
      std::string path = TempDir(temp_dir) + "/multipart-XXXXXX";
      form->temp_files_.reserve(form->temp_files_.size() + 1);  // no failure between creating and recording
      const int fd = ::mkostemp(path.data(), O_CLOEXEC);
      ozk::Sys(fd, "create temporary file in " + TempDir(temp_dir));
      const safefs::UniqueFd file(fd);
      form->temp_files_.push_back(path);
      safefs::WriteAll(fd, data, path);
      std::int64_t size = n;
      while (const std::size_t got = part->Read(block)) {
        safefs::WriteAll(fd, std::string_view(block.data(), got), path);
        size += std::int64_t(got);
      }
      fh.size = size;
      fh.temp_path_ = std::move(path);
    } else {
      file_memory -= n;
      memory -= n;
      fh.size = n;
      fh.content_ = std::make_shared<const std::string>(std::move(data));
    }
    form->file[std::move(name)].push_back(std::move(fh));
  }
  return form;
}

}  // namespace net
