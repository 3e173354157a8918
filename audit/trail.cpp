/*
 * Writes the audit trail. Each Record builds one JSON line from the time, the event, the caller's
 * fields and prev, the SHA-256 hex of the previous line's text, and appends it through
 * qel::RotatedFiles. The constructor recovers prev and whether the file ends mid-line, from the
 * open file or, when that file is empty or absent, from the newest archive. The process-wide Open,
 * Record and Observe keep one Trail and a list of observers. Sha256 wraps an OpenSSL digest
 * context and backs both Sha256Hex and Sha256OfFile.
 */
#include "audit/trail.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "audit/lines.h"
#include "ozk/ozk.h"

namespace audit {

namespace {

// Failures of the trail's files go to the log; the trail goes on.
bool report(const ozk::Err& err) {
  if (!err) return false;
  ozk::Log("audit trail: %v", err);
  return true;
}

std::unique_ptr<Trail> g_trail;
std::vector<std::function<void(std::string_view, const Fields&)>> g_observers;

}  // namespace

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.Hex();
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // The allocation and the init are checked together, so either failure reports "out of memory".
  ozk::Assert(ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1, "sha256: out of memory");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }

// Each digest byte becomes two characters, high nibble first: 0x3a gives "3a". SHA-256 gives 32
// bytes and so 64 characters, the same length as kGenesis.
std::string Sha256::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

std::string Sha256OfFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw ozk::SysError(errno, "open " + path);
  Sha256 h;
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which could change it.
      const int code = errno;
      ::close(fd);
      throw ozk::SysError(code, "read " + path);
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), std::size_t(n)));
  }
  ::close(fd);
  return h.Hex();
}

// Whole seconds are split off for gmtime_r and the rest becomes the fraction: 5123 gives 5 seconds
// and ".123".
std::string Timestamp(std::int64_t unixMillis) {
  const std::time_t secs = std::time_t(unixMillis / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, int(unixMillis % 1000));
  return text;
}

// prev_ starts at kGenesis, so a trail with no lines yet begins its chain at zeros.
Trail::Trail(const std::string& dir, std::int64_t split, int keep)
    : prev_(kGenesis), files_(dir, split, keep, report) {
  // The chain's last line: in the file, or in the newest archive when the
  // file is new after a rotation.
  const auto last = [&](const std::string& path) {
    bool any = false;
    // Every line overwrites prev_ and torn_, so after the walk they describe the last line.
    ForEachLine(path, [&](std::string_view line, bool complete) {
      prev_ = Sha256Hex(line);
      torn_ = !complete;
      any = true;
    });
    return any;
  };
  const std::string file = dir + "/" + kFile;
  std::error_code ec;
  // An open file that exists but has no lines, as just after a rotation, falls through to the
  // archives.
  if (std::filesystem::exists(file, ec) && last(file)) return;
  const auto rotated = qel::RotatedNames(dir, kFile);
  // The last rotated name is taken as the newest archive. With no archives, prev_ stays kGenesis.
  if (!rotated.empty()) last(dir + "/" + rotated.back());
  torn_ = false;  // an archive is whole; the new file starts a line
}

void Trail::Record(std::string_view event, const Fields& fields) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // ordered_json keeps insertion order. A field named time or event replaces the value in place,
  // and prev is assigned last, so no field can set it.
  nlohmann::ordered_json line = {{"time", Timestamp(now.count())}, {"event", event}};
  for (const auto& [key, value] : fields.items()) line[key] = value;
  // The lines are built outside the lock. Reading prev_, writing and updating prev_ happen under
  // it, so concurrent Records chain in the order they are written.
  std::lock_guard lock(mu_);
  line["prev"] = prev_;
  // The replace handler substitutes invalid UTF-8 instead of throwing, so a bad string cannot make
  // Record raise.
  const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // A line torn by a crash is closed first, so that it stays one line.
  const std::string written = (torn_ ? "\n" : "") + text + "\n";
  // On failure prev_ and torn_ are left alone, so the next line chains to the last line actually
  // written.
  if (files_.Write(kFile, written) != qel::RotatedFiles::Outcome::Written) {
    ozk::Log("audit trail: event %s not written", std::string(event));
    return;
  }
  torn_ = false;
  prev_ = Sha256Hex(text);
}

// Replaces any trail opened earlier.
void Open(const std::string& dir, std::int64_t split, int keep) { g_trail = std::make_unique<Trail>(dir, split, keep); }

void Record(std::string_view event, const Fields& fields) {
  // Observers see every event, even when no trail is open in this process.
  for (const auto& see : g_observers) see(event, fields);
  if (g_trail) g_trail->Record(event, fields);
}

void Observe(std::function<void(std::string_view, const Fields&)> see) { g_observers.push_back(std::move(see)); }

}  // namespace audit
