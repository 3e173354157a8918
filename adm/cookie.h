// The cookie jar: sign-ins per browser cookie and escort process, kept while
// someone refreshes them. An item that leaves the jar kills its escort,
// unless the escort itself signed out, and, when no other escort uses its
// access token, signs the token out at the UMS.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ozk/error.h"
#include "ttlcache/ttlcache.h"

namespace adm {

// A handle on a process taken while it runs: a signal sent through it
// reaches that process only, never a later one that got its process ID.
class Pidfd {
 public:
  // A failure to open is kept and reported by Kill.
  explicit Pidfd(pid_t pid);
  ~Pidfd();
  Pidfd(const Pidfd&) = delete;
  Pidfd& operator=(const Pidfd&) = delete;

  // Sends SIGKILL; the error reads like "no such process".
  ozk::Err Kill() const;
  // Whether the process has ended (or had before it could be opened).
  bool Ended() const;

 private:
  int fd_ = -1;
  int openErrno_ = 0;
};

// A sign-in held in the jar. Only login and token have a JSON form.
struct Token {
  std::string Login;
  std::string Token;
  std::string Dialog;  // the browser window the escort serves
  std::int64_t EsPID = 0;
  bool Ceased = false;  // another terminal of the same cookie has exited
  // The escort, opened when the item was first stored; shared by the
  // item's later copies.
  std::shared_ptr<const Pidfd> Escort;
};

void to_json(nlohmann::json& j, const Token& t);
void to_json(nlohmann::ordered_json& j, const Token& t);

// Items are immutable: a change stores a new value under the key.
using TokenRef = std::shared_ptr<const Token>;

class CookieJar {
 public:
  // Items beyond this many are made room for with ended escorts' items.
  // Live escorts' items of other cookies never go for room: evicting one
  // would kill a running session. The jar can hold more then, as many as
  // there are live escorts.
  static constexpr std::size_t kCapacity = 128;
  using Duration = ttlcache::Duration;
  using Item = ttlcache::Item<std::string, TokenRef>;

  // Starts the expiry task; every eviction runs the eviction action. One
  // cookie holds at most `perCookie` items (one per browser terminal).
  CookieJar(Duration lifetime, std::size_t perCookie);

  Duration Lifetime() const { return lifetime_; }

  // Stores with the jar's lifetime; the item becomes the most recent. A
  // new key first makes room, with reason capacity reached: the cookie's
  // own items beyond perCookie - 1 go, its ended escorts' first, then its
  // least recent; then, in a full jar, the least recent ended escort's.
  void Store(const std::string& key, TokenRef token);
  // Stores again only while `key` holds a live item, with lifetime `ttl`.
  bool Restore(const std::string& key, TokenRef token, Duration ttl) {
    return cache_.Replace(key, std::move(token), ttl);
  }
  // Calls visit(const Item&) for the live items, most recent first, until
  // it answers false; visits run without the jar's lock.
  template <class F>
  void Walk(F&& visit) const {
    cache_.Range(std::forward<F>(visit));
  }
  // Restarts a live item's lifetime and makes it the most recent.
  bool Refresh(const std::string& key) { return cache_.Touch(key); }
  // Removes the item with reason deleted: its escort signed out and ends by
  // itself, so it is not killed.
  void Delete(const std::string& key) { cache_.Remove(key, ttlcache::Reason::Deleted); }
  std::size_t Live() const { return cache_.Len(); }

 private:
  void makeRoom(std::string_view prefix);
  void evict(ttlcache::Reason reason, const std::string& key, const TokenRef& token) const;

  const Duration lifetime_;
  const std::size_t perCookie_;
  // Stores one at a time, so that room made is room kept.
  std::mutex storing_;
  ttlcache::Cache<std::string, TokenRef> cache_;
};

// The jar key of a cookie's item for one escort: "<cookie>|<pid>".
std::string JarKey(const std::string& cookie, std::int64_t pid);

// What logs show of a guest cookie, which is a credential: the first eight
// hexadecimal digits of its SHA-256, enough to tell guests apart.
std::string GuestTag(std::string_view cookie);

// A jar key (or its "<cookie>|" prefix) as logs show it: "<tag>|<pid>".
std::string KeyTag(std::string_view key);

}  // namespace adm
