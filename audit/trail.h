// The audit trail: what happened, one JSON object a line, for people and
// SIEMs to read, in <logging.path>/audit.jsonl. Every line carries "prev",
// the SHA-256 of the line before it, so that a line changed, removed or
// inserted later shows as a broken chain (see verify.h). The file is
// rotated and compressed by the log's rules, and the chain runs on across
// rotations. Only the greeter writes it; escorts send their events to it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "qel/rotated.h"

struct evp_md_ctx_st;  // OpenSSL's digest context

namespace audit {

inline constexpr char kFile[] = "audit.jsonl";
// "prev" of the very first line.
inline constexpr char kGenesis[] = "0000000000000000000000000000000000000000000000000000000000000000";

// An event's own fields, written in the order given after "time" and
// "event" and before "prev".
using Fields = nlohmann::ordered_json;

class Trail {
 public:
  // Opens the trail in `dir`, going on from the chain's last line, in the
  // file or, after a rotation, in the newest archive.
  Trail(const std::string& dir, std::int64_t split, int keep);

  // Appends one event; failures are logged, never raised.
  void Record(std::string_view event, const Fields& fields);

 private:
  std::mutex mu_;
  std::string prev_;     // the SHA-256 of the last line, in hex
  bool torn_ = false;    // the file ends inside a line (a crash mid-write)
  qel::RotatedFiles files_;
};

// The SHA-256 of `data` in lower-case hex.
std::string Sha256Hex(std::string_view data);

// SHA-256 over data given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // The digest in lower-case hex; the object is used up.
  std::string Hex();

 private:
  ::evp_md_ctx_st* ctx_;
};

// The SHA-256 of the file at `path` in hex; raises when it cannot be read.
std::string Sha256OfFile(const std::string& path);

// The time as the trail writes it: RFC 3339, UTC, milliseconds.
std::string Timestamp(std::int64_t unixMillis);

// The process's trail, once the greeter opened it. Record before that, or
// in any other process, writes nothing.
void Open(const std::string& dir, std::int64_t split, int keep);
void Record(std::string_view event, const Fields& fields = Fields::object());

// Calls `see` with every event recorded in this process from now on (the
// greeter counts them for its metrics). Set up before other threads run.
void Observe(std::function<void(std::string_view event, const Fields& fields)> see);

}  // namespace audit
