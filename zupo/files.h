// File work of the upload handler and its merge worker: digests, chunk
// names, progress scans and clean-up. Every open refuses a symbolic link in
// the last path component.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "safefs/safefs.h"

namespace zupo::detail {

// An MD5 digest computed piece by piece.
class Md5 {
 public:
  Md5();
  void Update(const void* data, std::size_t n);
  // The digest as 32 lower-case hexadecimal digits; ends the computation.
  std::string Hex();

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

std::string md5Hex(std::string_view text);

// An MD5 digest computed on a pooled thread while the caller goes on; until
// that thread runs, Add hashes the piece itself. The caller hands over
// pieces of memory in order; each must stay as it is until WaitHashed has
// passed its end, or until Hex or the destructor has returned.
class AsyncMd5 {
 public:
  AsyncMd5();
  // Waits for the thread.
  ~AsyncMd5();
  AsyncMd5(const AsyncMd5&) = delete;
  AsyncMd5& operator=(const AsyncMd5&) = delete;

  void Add(const char* data, std::size_t n);
  // Waits until the first `bytes` handed over are hashed.
  void WaitHashed(std::uint64_t bytes);
  // Waits for the rest: the digest as Md5::Hex gives it, or the failure
  // raised. Ends the computation.
  std::string Hex();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// "<name>.chunk_<idx>_of_<cnt>".
std::string chunkName(std::string_view name, std::int64_t idx, std::int64_t cnt);

// Opens a directory for use with the *at calls; raises "open <path>: ...".
safefs::UniqueFd openDir(const std::string& path);

// Appends the rest of `in` to `out`.
void copyFd(int in, int out, const std::string& what);
// The digest of a file's contents from its current offset on.
std::string md5OfFd(int fd, const std::string& what);

// What a queue directory holds of chunks 1 to cnt of one file.
struct ChunkScan {
  std::int64_t present = 0;       // complete chunk files found
  std::int64_t firstMissing = 0;  // the lowest number not found; 0 when none is missing
};
// Looks at the directory's entries once, so the cost does not grow with cnt.
// Chunk `assume`, when given, counts as present whether or not it is there
// yet.
ChunkScan scanChunks(int wdir, std::string_view name, std::int64_t cnt, std::int64_t assume = 0);

// The chunk count of the queued upload of `name`: `prefer` when a chunk of
// that count is queued, else the lowest count that has one; nothing when no
// chunk of the name is queued.
std::optional<std::int64_t> queuedCount(int wdir, std::string_view name, std::int64_t prefer);

// The complete files of a queue directory, leaving out `except` (the chunk
// file that a new one would replace).
struct QueueTally {
  std::int64_t files = 0;
  std::int64_t bytes = 0;        // their sizes added up
  std::int64_t uploadBytes = 0;  // of those, the bytes in chunks of `cnt` of `name`
  std::int64_t exceptFiles = 0;  // `except` itself: 1 when it is there,
  std::int64_t exceptBytes = 0;  // and its size
};
QueueTally tallyQueue(int wdir, std::string_view name, std::int64_t cnt, std::string_view except);

// Deletes the chunk files of `name`, "<name>.chunk_<i>_of_<n>" and their
// ".tmp" forms, in `wdir`, then, with `removeDir`, `wdir` itself if it is
// empty. Failures are logged, not raised.
void cleanup(const std::string& wdir, std::string_view name, bool removeDir);

}  // namespace zupo::detail
