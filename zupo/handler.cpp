#include "zupo/handler.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <tuple>

#include "net/form.h"
#include "net/mime.h"
#include "net/multipart.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "ozk/assert.h"
#include "ozk/catch.h"
#include "ozk/format.h"
#include "zupo/files.h"
#include "zupo/inplace.h"
#include "zupo/merge.h"
#include "zupo/rate_ctl.h"

namespace zupo {

namespace detail {

constexpr std::size_t kBlock = 256 << 10;

// Raised when a body goes on beyond its limit.
class ReadLimitError : public ozk::Error {
 public:
  ReadLimitError() : ozk::Error("read limit exceeded") {}
};

// Passes on `n` bytes of the body; a byte more is a failure, while a body
// that ends right there ends normally.
class limitedReadCloser final : public net::Reader {
 public:
  limitedReadCloser(net::Reader& r, std::int64_t n) : r_(r), n_(n) {}

  std::size_t Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    if (read_ >= n_) {
      char probe;
      if (r_.Read(std::span<char>(&probe, 1)) == 0) return 0;
      throw ReadLimitError();
    }
    const auto want = std::size_t(std::min<std::int64_t>(std::int64_t(buf.size()), n_ - read_));
    const std::size_t got = r_.Read(buf.first(want));
    read_ += std::int64_t(got);
    return got;
  }

 private:
  net::Reader& r_;
  const std::int64_t n_;
  std::int64_t read_ = 0;
};

class FdReader final : public net::Reader {
 public:
  FdReader(int fd, std::string what) : fd_(fd), what_(std::move(what)) {}
  std::size_t Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ozk::SysError(errno, "read " + what_);
      return std::size_t(n);
    }
  }

 private:
  int fd_;
  std::string what_;
};

// What streamTo copied: the count, and the digest when asked for.
struct Streamed {
  std::int64_t bytes = 0;
  std::string md5;
};

// Copies a reader to a file descriptor, with the MD5 digest of the bytes
// when `withMd5`. The digest, the slowest step, is computed on another
// thread while the next bytes are read and written: three blocks take
// turns, each read again only once it is hashed.
Streamed streamTo(net::Reader& src, int fd, const std::string& what, bool withMd5) {
  constexpr std::size_t kBlocks = 3;
  std::array<std::unique_ptr<char[]>, kBlocks> blocks;
  for (auto& b : blocks) b = std::make_unique_for_overwrite<char[]>(kBlock);
  std::array<std::uint64_t, kBlocks> ends{};  // where each block's last bytes ended
  std::optional<AsyncMd5> md5;
  if (withMd5) md5.emplace();
  Streamed out;
  for (std::size_t i = 0;; i = (i + 1) % kBlocks) {
    if (md5) md5->WaitHashed(ends[i]);
    const std::size_t n = src.Read(std::span<char>(blocks[i].get(), kBlock));
    if (n == 0) break;
    safefs::WriteAll(fd, {blocks[i].get(), n}, what);
    out.bytes += std::int64_t(n);
    if (md5) md5->Add(blocks[i].get(), n);
    ends[i] = std::uint64_t(out.bytes);
  }
  if (md5) out.md5 = md5->Hex();
  return out;
}

// A multipart file part, kept in a hidden file of the queue directory until
// the upload's place is known (it may come before the fields that name it);
// then renamed into place. Removed with the object unless taken.
class Spool {
 public:
  explicit Spool(const std::string& dir) {
    // Like the queue's token directories, the queue itself is made again
    // when it has been removed.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ozk::Assert(ec, "mkdir " + dir);
    for (int attempt = 0;; ++attempt) {
      unsigned char rnd[8];
      ozk::Assert(RAND_bytes(rnd, sizeof rnd) == 1, "spool: no random bytes");
      std::string path = dir + "/.spool-";
      for (const unsigned char c : rnd) path += ozk::Sprintf("%02x", c);
      fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (fd_) {
        path_ = std::move(path);
        return;
      }
      if (errno != EEXIST || attempt == 10) throw ozk::SysError(errno, "create " + path);
    }
  }
  ~Spool() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  void Fill(net::Reader& part) {
    Streamed streamed = streamTo(part, fd_.get(), path_, true);
    size_ = streamed.bytes;
    md5_ = std::move(streamed.md5);
  }

  // Moves the file to `name` in the directory `dir`; false with errno set
  // when it cannot be renamed there.
  bool MoveTo(int dir, const std::string& name) {
    if (::renameat(AT_FDCWD, path_.c_str(), dir, name.c_str()) != 0) return false;
    path_.clear();
    return true;
  }
  // Reads the content again from its start.
  FdReader Content() {
    ozk::Sys(::lseek(fd_.get(), 0, SEEK_SET), "seek " + path_);
    return FdReader(fd_.get(), path_);
  }

  std::int64_t Size() const { return size_; }
  const std::string& Md5Hex() const { return md5_; }

 private:
  safefs::UniqueFd fd_;
  std::string path_;
  std::int64_t size_ = 0;
  std::string md5_;
};

// A multipart file part small enough to be held in memory until the fields
// after it say where it belongs: then it is written once, in its place.
// The digest, the slowest step, is computed on another thread while the
// bytes arrive and while they are written.
class Held {
 public:
  explicit Held(std::size_t room) : data_(std::make_unique_for_overwrite<char[]>(room)), room_(room) {}

  // Reads the part to its end; more than the room is a failure.
  void Fill(net::Reader& part) {
    for (;;) {
      if (size_ == room_) {
        char probe;
        if (part.Read(std::span<char>(&probe, 1)) == 0) break;
        throw ReadLimitError();
      }
      const std::size_t n = part.Read(std::span<char>(data_.get() + size_, std::min(kBlock, room_ - size_)));
      if (n == 0) break;
      md5_.Add(data_.get() + size_, n);
      size_ += n;
    }
  }

  std::string_view Bytes() const { return {data_.get(), size_}; }

  // Waits for the digest of a filled part.
  const std::string& Md5Hex() {
    if (hex_.empty()) hex_ = md5_.Hex();
    return hex_;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t room_;
  std::size_t size_ = 0;
  AsyncMd5 md5_;  // after the bytes it reads: it waits for its thread first
  std::string hex_;
};

struct uploadArgs {
  enum class Source { None, Part, Body, Text };
  Source file = Source::None;  // None: a status request
  std::unique_ptr<Spool> part;  // a file part on disk,
  std::optional<Held> held;     // or in memory
  net::Reader* body = nullptr;
  std::string text;
  std::string md5, token, name;
  std::int64_t cnt = 1, idx = 1, size = 0;
};

}  // namespace detail

using detail::uploadArgs;
using Source = detail::uploadArgs::Source;
using Result = std::pair<int, std::string>;

namespace {

namespace fs = std::filesystem;

// A name that is one plain path element: nothing that climbs or descends.
bool plainElement(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

std::string clientHost(std::string_view addr) {
  if (addr.starts_with('[')) {
    if (const auto end = addr.find(']'); end != std::string_view::npos) return std::string(addr.substr(1, end - 1));
  }
  const auto colon = addr.rfind(':');
  return std::string(colon == std::string_view::npos ? addr : addr.substr(0, colon));
}

// Puts the values of each name of `src` in place of those in `dst`.
void replaceFrom(net::Values& dst, const net::Values& src) {
  for (const auto& [name, values] : src) {
    dst.Del(name);
    for (const auto& v : values) dst.Add(name, v);
  }
}

std::int64_t intParam(const net::Values& params, const char* key, std::int64_t def) {
  const std::string v = params.Get(key);
  if (v.empty()) return def;
  std::string_view digits = v;
  const bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  std::string why;
  if (ec == std::errc::result_out_of_range) why = ozk::Sprintf("parsing %q: value out of range", v);
  else if (ec != std::errc() || end != digits.data() + digits.size() || (plus && digits.starts_with('-')))
    why = ozk::Sprintf("parsing %q: invalid syntax", v);
  if (!why.empty()) {
    nlohmann::ordered_json data = {{"err", why}, {"key", key}, {"val", v}};
    throw Reply(400, "not a valid integer", std::move(data));
  }
  return n;
}

Config defaultConfig() {
  const char* env = std::getenv("TMPDIR");
  const fs::path tmp = env && *env ? env : "/tmp";
  Config c;
  c.Queue = (tmp / "zupo" / "queue").string();
  c.Store = (tmp / "zupo").string();
  c.Limit = 1048576;
  c.CORS = true;
  return c;
}

bool exists(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0; }

}  // namespace

struct Handler::Impl {
  Config cfg;
  LogFunc log = [](std::string_view text) { (void)!::write(STDOUT_FILENO, text.data(), text.size()); };
  BeforeUpload auth;
  AfterUpload done;
  Seams seams;
  std::unique_ptr<detail::rateCtl> rate;

  template <class... A>
  void logf(std::string format, const A&... args) const {
    if (!format.ends_with('\n')) format += '\n';
    log(ozk::Sprintf(format, args...));
  }

  std::string storeDir(const std::string& token) const {
    return cfg.Iso && !token.empty() ? cfg.Store + "/" + token : cfg.Store;
  }

  // The requests at work in each queue directory, and which of them work on
  // the chunks of which file. A status request leaves an upload alone while
  // one of its chunk requests runs, since that one may be merging the chunks
  // the status request sees; a queue directory goes only when nobody uses
  // it.
  struct QueueUse {
    int requests = 0;
    std::map<std::string, int> chunks;  // by file name
    std::set<std::string> failed;       // uploads to clear once their last chunk request ends
    std::mutex commit;                  // held while a chunk is weighed against the limit and put in place
  };
  std::mutex useMu;
  std::map<std::string, QueueUse> use;

  void enter(const std::string& wdir, const std::string& name, bool chunk) {
    const std::lock_guard lock(useMu);
    QueueUse& u = use[wdir];
    ++u.requests;
    if (chunk) ++u.chunks[name];
  }

  // Makes an entered status request the one at work on the upload's chunks;
  // false when a chunk request has them.
  bool claim(const std::string& wdir, const std::string& name) {
    const std::lock_guard lock(useMu);
    QueueUse& u = use[wdir];
    if (u.chunks.contains(name)) return false;
    ++u.chunks[name];
    return true;
  }

  // Valid while the calling request is entered.
  std::mutex& commitMutex(const std::string& wdir) {
    const std::lock_guard lock(useMu);
    return use[wdir].commit;
  }

  enum class Clear {
    No,
    Done,    // the chunks went into the file: remove what is left unless another request works on them
    Failed,  // the upload is over: remove its chunks now, or when the last request at work on them ends
  };

  // Ends a request begun with `enter`; `worker` when it worked on the
  // upload's chunks. The queue directory goes when it is empty and unused.
  void leave(const std::string& wdir, const std::string& name, bool worker, Clear clear) {
    const std::lock_guard lock(useMu);
    QueueUse& u = use[wdir];
    --u.requests;
    if (worker && --u.chunks[name] == 0) u.chunks.erase(name);
    if (u.chunks.contains(name)) {
      if (clear == Clear::Failed) u.failed.insert(name);
    } else if (u.failed.erase(name) > 0 || clear != Clear::No) {
      detail::cleanup(wdir, name, u.requests == 0);
      weights.erase(wdir);
    }
    if (u.requests == 0) use.erase(wdir);
  }

  // The most chunks an upload may have: each may hold up to the chunk limit,
  // and all of them together must fit the file limit.
  std::int64_t maxChunks() const { return cfg.Limit / std::max<std::int64_t>(cfg.Chunk, 1); }

  // What each queue directory held when last tallied, with the chunks
  // admitted to it since. Only admitted chunks add to a queue and everything
  // else takes away, so the figure is never less than the queue holds: a
  // chunk that fits it fits the queue, and only one that does not needs a
  // fresh tally, a stat per queued file. Guarded by useMu; a queue's figure
  // goes when its uploads are cleared.
  struct QueueWeight {
    std::int64_t files = 0, bytes = 0;
    void CountIn(std::int64_t more) {
      ++files;
      bytes += more;
    }
  };
  std::map<std::string, QueueWeight> weights;

  // The figure of the queue directory `wdirPath` when it has room for a
  // chunk of `bytes`; called with useMu held.
  QueueWeight* roomyFigure(const std::string& wdirPath, std::int64_t bytes) {
    const auto it = weights.find(wdirPath);
    if (it == weights.end() || bytes > cfg.Limit - it->second.bytes || it->second.files >= maxChunks()) return nullptr;
    return &it->second;
  }

  // Refuses `bytes` more for the chunk file `final` in the queue directory
  // `wdirPath`, open as `wdir`, when the upload or the token's whole queue
  // would pass the limit, or the queue would hold more files than one upload
  // may have: abandoned uploads under ever new names can fill neither the
  // disk nor, with empty chunks, its inodes.
  std::optional<Result> weigh(int wdir, const std::string& wdirPath, const uploadArgs& a, const std::string& final,
                              std::int64_t bytes) {
    {
      const std::lock_guard lock(useMu);
      if (roomyFigure(wdirPath, bytes)) return std::nullopt;
    }
    return weigh(detail::tallyQueue(wdir, a.name, a.cnt, final), bytes);
  }
  std::optional<Result> weigh(const detail::QueueTally& t, std::int64_t bytes) const {
    if (bytes > cfg.Limit - t.uploadBytes) return Result{413, "file too large"};
    if (bytes > cfg.Limit - t.bytes || t.files >= maxChunks()) return Result{413, "upload queue full"};
    return std::nullopt;
  }

  // Weighs the chunk like weigh and counts it in the queue's figure when it
  // fits. Called under the directory's commit lock, before the chunk's
  // bytes are written.
  std::optional<Result> weighIn(int wdir, const std::string& wdirPath, const uploadArgs& a, const std::string& final,
                                std::int64_t bytes) {
    {
      const std::lock_guard lock(useMu);
      if (QueueWeight* w = roomyFigure(wdirPath, bytes)) {
        w->CountIn(bytes);
        return std::nullopt;
      }
    }
    const detail::QueueTally t = detail::tallyQueue(wdir, a.name, a.cnt, final);
    std::optional<Result> refusal = weigh(t, bytes);
    constexpr std::size_t kMaxWeights = 4096;
    const std::lock_guard lock(useMu);
    if (weights.size() >= kMaxWeights) weights.clear();
    QueueWeight& w = weights[wdirPath];
    w = {t.files + t.exceptFiles, t.bytes + t.exceptBytes};
    if (!refusal) w.CountIn(bytes);
    return refusal;
  }

  void writeSpec(net::ResponseWriter& w) const {
    nlohmann::ordered_json j;
    j["check"] = cfg.Check;
    j["chunk"] = cfg.Chunk;
    j["conns"] = cfg.Conns;
    j["limit"] = cfg.Limit;
    j["verify"] = cfg.Verify;
    try {
      w.Header().Set("Content-Type", "application/json");
      w.Write(j.dump() + "\n");
    } catch (const std::exception& e) {
      const std::string line = ozk::Sprintf("zupo:spec.Encode: %s\n", e.what());
      (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
  }

  // How much of a file part may be held in memory: a body passes the chunk
  // limit by 2 KiB at most. Larger or unlimited parts go to disk.
  std::size_t heldRoom() const {
    constexpr std::int64_t kMaxHeld = 8 << 20;
    return cfg.Chunk > 0 && cfg.Chunk <= kMaxHeld ? std::size_t(cfg.Chunk + 2048) : 0;
  }

  void readMultipart(net::Reader& body, const net::MediaType& mt, net::Values& fields, uploadArgs& a,
                     std::string& filename) const {
    const auto boundary = mt.params.find("boundary");
    if (boundary == mt.params.end() || boundary->second.empty())
      throw Reply(400, "no multipart boundary param in Content-Type");
    constexpr int kMaxParts = 1000;
    // Text fields together may take what a form parsed with 8 KiB of memory
    // may keep.
    std::int64_t room = 8192 + (10 << 20);
    int files = 0;
    try {
      net::MultipartReader reader(body, boundary->second);
      const auto buf = std::make_unique_for_overwrite<char[]>(detail::kBlock);
      for (int parts = 0; net::Part* part = reader.NextPart(); ++parts) {
        if (parts >= kMaxParts) throw ozk::Error("multipart: message too large");
        std::string field = part->FormName();
        if (field.empty()) continue;
        std::string file = part->FileName();
        if (file.empty()) {
          std::string value;
          while (const std::size_t n = part->Read(std::span<char>(buf.get(), detail::kBlock))) {
            room -= std::int64_t(n);
            if (room < 0) throw ozk::Error("multipart: message too large");
            value.append(buf.get(), n);
          }
          fields.Add(std::move(field), std::move(value));
        } else if (field == "file" && ++files == 1) {
          filename = std::move(file);
          if (const std::size_t room = heldRoom()) {
            a.held.emplace(room).Fill(*part);
          } else {
            a.part = std::make_unique<detail::Spool>(cfg.Queue);
            a.part->Fill(*part);
          }
        }
      }
    } catch (const detail::ReadLimitError&) {
      throw Reply(413, "read limit exceeded");
    } catch (const ozk::Error& e) {
      throw Reply(400, e.Text());  // the body is malformed
    }
    if (files == 0) throw Reply(400, "invalid multipart form (no matching file component)");
    if (files > 1) throw Reply(400, "invalid multipart form (file header count not 1)");
    a.file = Source::Part;
  }

  static void readForm(net::Reader& body, net::Values& fields) {
    try {
      if (const ozk::Err err = net::ReadUrlEncodedForm(body, fields)) throw Reply(400, std::string(err.Text()));
    } catch (const detail::ReadLimitError&) {
      throw Reply(413, "read limit exceeded");
    } catch (const ozk::Error& e) {
      throw Reply(400, e.Text());
    }
  }

  // Fills `a` from cookies, then the form body, then the URL query, each
  // replacing the values of the names it has; refusals are raised.
  void getUploadArgs(net::Request& r, net::Reader& body, uploadArgs& a) const {
    net::Values params;
    {
      net::Values cookies;
      for (auto& c : r.Cookies()) cookies.Add(std::move(c.name), std::move(c.value));
      replaceFrom(params, cookies);
    }
    net::MediaType mt;
    if (const std::string_view ct = r.Header().Get("Content-Type"); !ct.empty()) {
      if (const ozk::Err err = net::ParseMediaType(ct, mt)) throw Reply(400, std::string(err.Text()));
    }
    net::Values fields;
    std::string filename;
    if (mt.type == "multipart/form-data") {
      readMultipart(body, mt, fields, a, filename);
    } else if (mt.type == "application/octet-stream") {
      a.file = Source::Body;
      a.body = &body;
    } else {
      readForm(body, fields);
    }
    replaceFrom(params, fields);
    replaceFrom(params, r.Query());

    if (a.file == Source::None && params.Has("file")) {
      a.file = Source::Text;
      a.text = params.Get("file");
    }
    a.name = params.Get("name");
    if (a.name.empty() && a.file == Source::Part) a.name = filename;
    if (a.name.empty()) throw Reply(400, "missing 'name'");
    if (!plainElement(a.name)) throw Reply(400, ozk::Sprintf("'name' must be a plain file name, given %q", a.name));
    // The admission hook reads the form as the request's own, with the name
    // the file is stored under, wherever that came from (cookie, body,
    // address or the part's file name): it must judge that name, not
    // another one the request also carries.
    fields.Set("name", a.name);
    r.SetForm(std::move(fields));

    a.cnt = intParam(params, "cnt", 1);
    a.idx = intParam(params, "idx", 1);
    a.size = intParam(params, "size", 0);
    if (a.cnt < 1) throw Reply(400, ozk::Sprintf("'cnt' must be positive, given '%d'", a.cnt));
    if (a.idx < 1) throw Reply(400, ozk::Sprintf("'idx' must be positive, given '%d'", a.idx));
    if (a.size < 0) throw Reply(400, ozk::Sprintf("'size' must not be negative, given '%d'", a.size));
    if (a.idx > a.cnt) throw Reply(400, ozk::Sprintf("'idx' must not exceed 'cnt' (%d), given '%d'", a.cnt, a.idx));
    // Refused before a byte is queued: more chunks than a file within the
    // limit needs.
    if (a.file != Source::None && a.cnt > maxChunks()) throw Reply(413, "file too large");

    a.md5 = params.Get("md5");
    for (char& c : a.md5) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (cfg.Check && a.md5.empty()) throw Reply(400, "missing 'md5'");
  }

  enum class Digest { None, Match, Mismatch };

  // The whole file's digest is checked only for a one-chunk request that
  // carries one.
  static Digest checkDigest(const uploadArgs& a, int fd, const std::string& path) {
    if (a.md5.empty() || a.cnt != 1 || a.idx != 1) return Digest::None;
    return detail::md5OfFd(fd, path) == a.md5 ? Digest::Match : Digest::Mismatch;
  }

  // The size of the chunk as far as it is known before it is written.
  static std::int64_t knownSize(const uploadArgs& a) {
    switch (a.file) {
      case Source::Part:
        return a.held ? std::int64_t(a.held->Bytes().size()) : a.part->Size();
      case Source::Text:
        return std::int64_t(a.text.size());
      default:
        return a.size;
    }
  }

  // The chunk's bytes when they are in memory.
  static std::optional<std::string_view> heldBytes(const uploadArgs& a) {
    if (a.held) return a.held->Bytes();
    if (a.file == Source::Text) return a.text;
    return std::nullopt;
  }

  // Writes the chunk, checks it, puts it in place and, when it completes the
  // upload, has the upload merged. Bytes in memory are written once they are
  // admitted, straight to their place; others go to "<final>.tmp" first.
  Result recvChunk(uploadArgs& a, const std::string& wdir) {
    const safefs::UniqueFd w = detail::openDir(wdir);
    const std::string final = detail::chunkName(a.name, a.idx, a.cnt);
    const std::string tmp = final + ".tmp";
    const std::string tmpPath = wdir + "/" + tmp;
    const std::optional<std::string_view> held = heldBytes(a);

    std::int64_t bytes = 0;
    std::string digest;
    if (held) {
      bytes = std::int64_t(held->size());
    } else if (const auto full = weigh(w.get(), wdir, a, final, knownSize(a))) {
      return *full;
    } else if (a.file == Source::Part && a.part->MoveTo(w.get(), tmp)) {
      bytes = a.part->Size();
      digest = a.part->Md5Hex();
    } else {
      if (a.file == Source::Part && errno != EXDEV) throw ozk::SysError(errno, "rename to " + tmpPath);
      safefs::UniqueFd out(
          ::openat(w.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!out) throw ozk::SysError(errno, "open " + tmpPath);
      std::optional<detail::FdReader> spooled;
      net::Reader* src = a.body;
      if (a.file == Source::Part) src = &spooled.emplace(a.part->Content());
      detail::Streamed streamed =
          detail::streamTo(*src, out.get(), tmpPath, !a.md5.empty() && a.file != Source::Part);
      ozk::Sys(::close(out.release()), "close " + tmpPath);
      bytes = streamed.bytes;
      digest = a.file == Source::Part ? a.part->Md5Hex() : std::move(streamed.md5);
    }

    // A held part's digest may still be under way: what needs none is
    // checked first, and the digest once the bytes are written.
    std::string refusal;
    if (a.size > 0 && a.size != bytes) refusal = "size mismatch";
    else if (cfg.Chunk > 0 && bytes > cfg.Chunk)
      refusal = ozk::Sprintf("chunk size %d exceeds limit %d", bytes, cfg.Chunk);
    const auto digestMatches = [&] {
      if (a.md5.empty()) return true;
      if (held) digest = a.held ? a.held->Md5Hex() : detail::md5Hex(*held);
      if (a.md5 == digest) return true;
      refusal = ozk::Sprintf("md5 mismatch, given: %s, actual: %s", a.md5, digest);
      return false;
    };
    if (refusal.empty() && !held) (void)digestMatches();
    if (!refusal.empty()) {
      if (!held) ::unlinkat(w.get(), tmp.c_str(), 0);
      return {400, refusal};
    }
    detail::ChunkScan scan;
    {
      // Weighed (again) with what was written and put in place under one
      // lock, so that concurrent chunks of the token cannot pass the limit
      // together.
      const std::lock_guard lock(commitMutex(wdir));
      if (const auto full = weighIn(w.get(), wdir, a, final, bytes)) {
        if (!held) ::unlinkat(w.get(), tmp.c_str(), 0);
        // A wrong digest is the first refusal.
        if (held && !digestMatches()) return {400, refusal};
        return *full;
      }
      detail::unjoinFrom(w.get(), a.name, a.idx, a.cnt);
      if (!held) {
        ozk::Sys(::renameat(w.get(), tmp.c_str(), w.get(), final.c_str()), "rename " + tmpPath);
        scan = detail::scanChunks(w.get(), a.name, a.cnt);
      } else {
        // Looked at while the digest is still computed; under the lock, only
        // this chunk can change what is queued.
        scan = detail::scanChunks(w.get(), a.name, a.cnt, a.idx);
        if (!detail::storeChunk(w.get(), a.name, a.idx, a.cnt, *held, digestMatches)) return {400, refusal};
      }
    }
    if (scan.firstMissing != 0) return {100, std::to_string(scan.firstMissing)};
    return merge(a.token, wdir, a.name, a.cnt);
  }

  // Has a complete upload merged and waits until its file shows under its
  // name (with Verify, the name it waits under for verification).
  Result merge(const std::string& token, const std::string& wdir, const std::string& name, std::int64_t cnt) {
    if (seams.beforeMerge) seams.beforeMerge();
    const detail::mergeReply merged = detail::requestMerge(
        {.store = storeDir(token),
         .wdir = wdir,
         .name = name,
         .limit = cfg.Limit,
         .vrfy = cfg.Verify,
         .cnt = cnt,
         .commit = &commitMutex(wdir)});
    if (merged.code == 500) logf("zupo:merge: %s", merged.stat);
    if (merged.code != 200) return {merged.code, merged.stat};
    const std::string file = storeDir(token) + "/" + (cfg.Verify ? detail::chunkName(name, 1, 1) : name);
    for (int look = 0; look < seams.waitLooks; ++look) {
      if (exists(file)) return cfg.Verify ? Result{100, "0"} : Result{200, "0"};
      if (look + 1 < seams.waitLooks) std::this_thread::sleep_for(seams.waitPause);
    }
    return {504, "file processing timeout"};
  }

  // A request without a chunk: how far the upload is. It sees the queued
  // chunks of the name whatever count it gives (a verification request
  // gives 1), and says 200 only when the file lies under its name.
  Result status(uploadArgs& a, const std::string& wdir, bool& worker) {
    {
      const safefs::UniqueFd w = detail::openDir(wdir);
      if (const auto cnt = detail::queuedCount(w.get(), a.name, a.cnt)) {
        const detail::ChunkScan scan = detail::scanChunks(w.get(), a.name, *cnt);
        if (scan.firstMissing != 0) return {100, std::to_string(scan.firstMissing)};
        // All there while a chunk request runs: its merge is pending.
        if (!claim(wdir, a.name)) return {100, "0"};
        // Nobody is merging them (the process ended before it could): this
        // request does.
        worker = true;
        if (const Result r = merge(a.token, wdir, a.name, *cnt); r.first != 100 && r.first != 200) return r;
      }
    }
    const std::string file = storeDir(a.token) + "/" + a.name;
    if (const safefs::UniqueFd f(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)); f) {
      if (checkDigest(a, f.get(), file) == Digest::Mismatch) return {400, "file md5 mismatch"};
      return {200, "0"};
    }
    if (!cfg.Verify) return {404, "file not found"};
    const std::string merged = file + ".chunk_1_of_1";
    const safefs::UniqueFd f(::open(merged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!f) return {404, "file not found"};
    switch (checkDigest(a, f.get(), merged)) {
      case Digest::Match:
        ozk::Sys(::rename(merged.c_str(), file.c_str()), "rename " + merged);
        return {200, "0"};
      case Digest::None:
        return {100, "0"};
      case Digest::Mismatch:
        ::unlink(merged.c_str());
        return {400, "file md5 mismatch"};
    }
    return {500, ""};
  }

  // Receives a chunk or answers a status request; failures are logged and
  // answered here. A refused chunk, like a failure, ends its upload: its
  // queued chunks are removed.
  Result recv(uploadArgs& a) {
    const std::string wdir = cfg.Queue + "/" + a.token;
    const bool chunk = a.file != Source::None;
    bool worker = chunk;
    enter(wdir, a.name, chunk);
    Result result;
    bool failed = true;
    try {
      std::error_code ec;
      fs::create_directories(wdir, ec);
      ozk::Assert(ec, "mkdir " + wdir);
      result = chunk ? recvChunk(a, wdir) : status(a, wdir, worker);
      failed = false;
    } catch (const detail::ReadLimitError& e) {
      logf("zupo:recv: %s", e.what());
      result = {413, "read limit exceeded"};
    } catch (...) {
      logf("zupo:recv: %s", ozk::Err::Current().Text());
      result = {500, ""};
    }
    // A status request that fails ends no upload another request works on.
    Clear clear = Clear::No;
    if (failed || (chunk && result.first != 100 && result.first != 200)) clear = worker ? Clear::Failed : Clear::Done;
    else if (result.first == 200) clear = Clear::Done;
    leave(wdir, a.name, worker, clear);
    return result;
  }

  // Steps 6 to 10 of a request: admission, token, rate control, receiving.
  Reply serve(net::Request& r, net::Reader& body, uploadArgs& a) {
    getUploadArgs(r, body, a);
    if (auth) {
      if (const ozk::Err err = auth(a.token, r)) return Reply(403, std::string(err.Text()));
    }
    if (a.token.empty()) a.token = detail::md5Hex(ozk::Sprintf("%s:%s", clientHost(r.RemoteAddr()), a.name));
    if (!plainElement(a.token))
      throw Reply(400, ozk::Sprintf("token must be a plain path element, given %q", a.token));

    struct CountedIn {
      // A constructor of its own: clang 14 cannot make an aggregate from
      // parentheses, as emplace does.
      CountedIn(detail::rateCtl& r, const std::string& t) : rate(r), token(t) {}
      ~CountedIn() { rate.del(token); }
      detail::rateCtl& rate;
      const std::string& token;
    };
    std::optional<CountedIn> counted;
    if (cfg.Conns > 0) {
      if (!rate->add(a.token)) throw Reply(429, "rate control: too many requests");
      counted.emplace(*rate, a.token);
    }
    const auto [code, text] = recv(a);
    counted.reset();
    switch (code) {
      case 100:
        return Reply(100, "awaiting next chunk", text);
      case 200:
        return Reply(200, "file uploaded successfully", "");
      case 500:
        return Reply(500, "internal server error", text);
      default:
        return Reply(code, text);
    }
  }
};

Handler::Handler(Passkey, Config cfg) : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(cfg);
  if (impl_->cfg.Conns > 0) impl_->rate = std::make_unique<detail::rateCtl>(impl_->cfg.Conns);
}

Handler::~Handler() = default;

Handler& Handler::WithLogger(LogFunc fn) {
  impl_->log = std::move(fn);
  return *this;
}

Handler& Handler::OnBeforeUpload(BeforeUpload hook) {
  impl_->auth = std::move(hook);
  return *this;
}

Handler& Handler::OnAfterUpload(AfterUpload hook) {
  impl_->done = std::move(hook);
  return *this;
}

Handler& Handler::WithSeams(Seams seams) {
  impl_->seams = std::move(seams);
  return *this;
}

const Config& Handler::Settings() const { return impl_->cfg; }

void Handler::ServeHTTP(net::ResponseWriter& w, net::Request& r) {
  Impl& h = *impl_;
  const net::Values& query = r.Query();
  if (query.Has("spec")) return h.writeSpec(w);
  if (h.cfg.CORS) {
    w.Header().Set("Access-Control-Allow-Origin", "*");
    w.Header().Set("Access-Control-Allow-Methods", "DELETE, POST, GET, OPTIONS");
    w.Header().Set("Access-Control-Allow-Headers",
                   "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With");
    if (r.Method() == "OPTIONS") return w.WriteHeader(200);
  }
  std::optional<detail::limitedReadCloser> limited;
  net::Reader* body = &r.Body();
  if (h.cfg.Chunk > 0) body = &limited.emplace(r.Body(), h.cfg.Chunk + 2048);

  uploadArgs a;
  a.token = query.Get("t");
  std::optional<Reply> reply;
  (void)ozk::Catch(
      [&](ozk::Err err) -> ozk::Err {
        if (!err) return nullptr;
        if (const Reply* refusal = err.As<Reply>()) reply = *refusal;
        // Only the text: the frames go to the log with the error.
        else reply = Reply(500, std::string(err.Text()));
        return err;
      },
      [&] { reply = h.serve(r, *body, a); });

  if (reply->Code() != 100 && reply->Code() != 404 && h.done) {
    const std::string name = h.cfg.Iso && !a.token.empty() ? a.token + "/" + a.name : a.name;
    reply = h.done(name, *reply, w);
  }
  if (reply) reply->Emit(w);
}

std::pair<std::shared_ptr<Handler>, ozk::Err> NewHandler(std::optional<Config> cfg) {
  Config c = cfg ? std::move(*cfg) : defaultConfig();
  try {
    for (const auto& dir : {c.Queue, c.Store}) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      ozk::Assert(ec, "mkdir " + dir);
    }
    detail::startMergeWorker();
  } catch (...) {
    return {nullptr, ozk::Err::Current()};
  }
  return {std::make_shared<Handler>(Handler::Passkey{}, std::move(c)), nullptr};
}

}  // namespace zupo
