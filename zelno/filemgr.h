// Upload drawers: a user's slot in the upload store, named by a random
// token and bound to one target host. The store's layout below `Store`:
//   queue/          chunks in flight, one directory per token
//   T/index.json    the drawer record, rewritten by every admitted upload
//   T/N             the uploaded file N
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ozk/error.h"
#include "ttlcache/ttlcache.h"

namespace net {
class Request;
}

namespace zelno {

// A point in time with the UTC offset it is written in.
struct localTime {
  std::chrono::sys_time<std::chrono::nanoseconds> at{};
  std::chrono::seconds offset{};

  // Now, in the local time zone.
  static localTime Now();
  // RFC 3339 with up to nine fractional digits, trailing zeros dropped:
  // 2024-01-31T23:59:59.123456789+08:00 ("Z" for offset zero).
  std::string RFC3339() const;
  // "2024-01-31 23:59:59", in the offset.
  std::string DateTime() const;
  // Reads the RFC 3339 form; a malformed text raises.
  static localTime Parse(std::string_view text);
};

// One drawer record, index.json.
struct drawer {
  localTime Time;    // time of the last admitted upload request
  std::string UUID;  // the drawer token
  std::string Oper;  // login of the owner
  std::string Host;  // target host name, as configured
  std::string Addr;  // target host address, as configured
  std::string Name;  // file name of the last upload

  // One compact JSON object in the key order time, uuid, oper, host, addr,
  // name, and a line feed.
  std::string Marshal() const;
  // Reads index.json; malformed JSON, a member of the wrong type or a bad
  // time raise. Missing members stay empty.
  static drawer Unmarshal(std::string_view json);
};

// A drawer as the table holds it: the lock keeps updates of the record and
// rewrites of its index.json from overlapping.
struct drawerSlot {
  std::mutex mu;
  drawer d;
  std::string finished;  // the stored file whose end the audit trail has (name, inode, time)
};

// The drawer table: token to drawer, one hour from the last successful
// lookup, at most 100 drawers (the least recently used one goes first).
using DrawerTable = ttlcache::Cache<std::string, std::shared_ptr<drawerSlot>>;
DrawerTable& drawers();

// Makes a drawer for `login` and returns its token.
std::string newDrawer(const std::string& login);

// The admission of an upload request: the form values token, host and name
// must name a live drawer and a configured host. Records the upload in the
// drawer and its index.json and makes the drawer's token the upload token.
ozk::Err admitUpload(std::string& token, net::Request& r);

// Completes the configured upload handler (logging, admission) and
// registers it at `pattern` in the web service's route table.
void installUploadHandler(std::string_view pattern);

}  // namespace zelno
