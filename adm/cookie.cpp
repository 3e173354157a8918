/*
 * Implements the escort's process handle, the key and log-tag helpers, and the cookie jar built on
 * a ttlcache. Store works under the storing_ lock and makes room before adding a new key, removing
 * items with reason capacity reached. Every removal or expiry reaches evict, which traces and
 * audits it. Unless the reason is deleted, evict also kills the item's escort through its pidfd.
 * Last, it signs the token out at the UMS when no other escort's item holds it.
 */
#include "adm/cookie.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "audit/trail.h"
#include "net/url.h"
#include "ozk/ozk.h"
#include "utils/consts.h"
#include "utils/http.h"

namespace adm {
namespace {

// The error of a failed system call as its bare text ("no such process").
ozk::Err sysErr(int code) { return std::system_error(code, ozk::ErrnoCategory()); }

// Any reason other than the two named falls through to "expired".
std::string_view reasonName(ttlcache::Reason reason) {
  switch (reason) {
    case ttlcache::Reason::Deleted: return "deleted";
    case ttlcache::Reason::CapacityReached: return "capacity reached";
    case ttlcache::Reason::Expired: break;
  }
  return "expired";
}

// Only an expiry line adds the jar's lifetime, as the idle time.
std::string reasonLine(ttlcache::Reason reason, CookieJar::Duration lifetime) {
  switch (reason) {
    case ttlcache::Reason::Deleted: return "  reason: deleted\n";
    case ttlcache::Reason::CapacityReached: return "  reason: capacity reached\n";
    case ttlcache::Reason::Expired: break;
  }
  return ozk::Sprintf("  reason: expired (idle=%s)\n", ozk::DurationString(lifetime));
}

}  // namespace

Pidfd::Pidfd(pid_t pid) {
  // Through syscall(): this glibc's <sys/pidfd.h> lacks C linkage for C++.
  fd_ = int(::syscall(SYS_pidfd_open, pid, 0));
  // The open error is kept so that Kill can report it and Ended can tell a vanished process
  // (ESRCH) from other failures.
  if (fd_ < 0) openErrno_ = errno;
}

Pidfd::~Pidfd() {
  if (fd_ >= 0) ::close(fd_);
}

ozk::Err Pidfd::Kill() const {
  if (fd_ < 0) return sysErr(openErrno_);
  // Signals the opened process itself, never a newer process holding the same pid.
  if (::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) != 0) return sysErr(errno);
  return nullptr;
}

bool Pidfd::Ended() const {
  // Without a handle, only ESRCH counts as ended; any other open failure answers false.
  if (fd_ < 0) return openErrno_ == ESRCH;
  // A pidfd polls readable once its process has exited.
  pollfd pfd{.fd = fd_, .events = POLLIN, .revents = 0};
  // A timeout of 0 returns at once, and a poll error (-1) counts as not ended.
  return ::poll(&pfd, 1, 0) > 0;
}

void to_json(nlohmann::json& j, const Token& t) { j = {{"login", t.Login}, {"token", t.Token}}; }
void to_json(nlohmann::ordered_json& j, const Token& t) { j = {{"login", t.Login}, {"token", t.Token}}; }

// For example, cookie "ck" and pid 42 give "ck|42".
std::string JarKey(const std::string& cookie, std::int64_t pid) { return ozk::Sprintf("%s|%d", cookie, pid); }

std::string GuestTag(std::string_view cookie) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(cookie.data()), cookie.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag;
  // Four digest bytes at two hex digits each make eight characters.
  for (int i = 0; i < 4; ++i) {
    tag += kHex[digest[i] >> 4];
    tag += kHex[digest[i] & 0xf];
  }
  return tag;
}

std::string KeyTag(std::string_view key) {
  // Splitting at the last '|' keeps the bar in the tail, so "<cookie>|42" shows as "<tag>|42" and
  // a bare prefix as "<tag>|".
  const auto bar = key.rfind('|');
  if (bar == std::string_view::npos) return GuestTag(key);
  return GuestTag(key.substr(0, bar)) + std::string(key.substr(bar));
}

CookieJar::CookieJar(Duration lifetime, std::size_t perCookie)
    : lifetime_(lifetime), perCookie_(perCookie), cache_(ttlcache::Options{.ttl = lifetime}) {
  ozk::Assert(perCookie_ > 0, "cookie jar: a cookie must hold at least one item");
  // Every way an item leaves the cache reaches evict.
  cache_.OnEviction([this](ttlcache::Reason reason, const std::string& key, const TokenRef& token) {
    evict(reason, key, token);
  });
}

void CookieJar::Store(const std::string& key, TokenRef token) {
  const std::lock_guard lock(storing_);
  // Only a new key makes room, since replacing a key keeps the count. The prefix runs up to and
  // including the last '|'.
  if (!cache_.Peek(key)) makeRoom(std::string_view(key).substr(0, key.rfind('|') + 1));
  cache_.Set(key, std::move(token));
}

// The cache's own capacity would push out the least recent item whoever
// owns it, and kill a session of another guest; the jar chooses instead.
void CookieJar::makeRoom(std::string_view prefix) {
  struct Held {
    std::string key;
    bool mine, ended, doomed = false;
  };
  std::vector<Held> held;
  Walk([&](const Item& item) {
    const bool ended = !item.value || !item.value->Escort || item.value->Escort->Ended();
    held.push_back({.key = item.key, .mine = item.key.starts_with(prefix), .ended = ended});
    return true;
  });
  // Ended escorts' items first, each part least recent first.
  std::reverse(held.begin(), held.end());
  // Reversing turns the walk's most-recent-first order into least-recent-first. The stable
  // partition then puts ended items ahead and keeps that order within each part.
  std::stable_partition(held.begin(), held.end(), [](const Held& h) { return h.ended; });

  // The cookie's own items go, in that order, until one more fits: with perCookie 3 and three own
  // items, exactly one goes.
  auto own = std::size_t(std::count_if(held.begin(), held.end(), [](const Held& h) { return h.mine; }));
  std::size_t left = held.size();
  for (Held& h : held) {
    if (own < perCookie_) break;
    if (!h.mine) continue;
    h.doomed = true;
    --own;
    --left;
  }
  for (Held& h : held) {
    // Then, while the jar would stay full, other ended items go. With 128 held and none doomed,
    // one goes, leaving 127. The loop stops at the first live item, so live items are never
    // dropped and the jar can grow past kCapacity.
    if (left < kCapacity || !h.ended) break;
    if (h.doomed) continue;
    h.doomed = true;
    --left;
  }
  for (const Held& h : held) {
    // Removed after the walk, not during it.
    if (h.doomed) cache_.Remove(h.key, ttlcache::Reason::CapacityReached);
  }
}

// Runs on a task of its own per evicted item. The access token never goes
// into the trace.
void CookieJar::evict(ttlcache::Reason reason, const std::string& key, const TokenRef& token) const {
  std::string trace = "cookie eviction: " + KeyTag(key) + "\n";
  trace += reasonLine(reason, lifetime_);
  if (!token) {
    trace += "  error: item value is nil\n";
    ozk::LogText(std::move(trace));
    return;
  }
  trace += ozk::Sprintf("  info:\n    login: %s\n    dialog: %s\n    espid: %d\n    ceased: %v\n", token->Login,
                        token->Dialog, token->EsPID, token->Ceased);

  // The guest is the key up to its first '|'.
  const std::string guest = GuestTag(std::string_view(key).substr(0, key.find('|')));
  audit::Record("jar.eviction", {{"guest", guest}, {"login", token->Login}, {"reason", reasonName(reason)}});
  // The escort that signed out is on its way to exit: a kill would race its
  // own end and turn that into a killed process.
  if (reason == ttlcache::Reason::Deleted) {
    trace += ozk::Sprintf("  action: none, escort #%d signed out\n", token->EsPID);
  } else {
    // A missing Escort is reported like an exited one, as "no such process".
    const ozk::Err killed = token->Escort ? token->Escort->Kill() : sysErr(ESRCH);
    trace += ozk::Sprintf("  action: kill escort #%d (err=%s)\n", token->EsPID, killed.what());
    // escort.killed is audited only when the signal was sent.
    if (!killed) {
      audit::Record("escort.killed", {{"guest", guest}, {"login", token->Login}, {"pid", token->EsPID},
                                      {"reason", reasonName(reason)}});
    }
  }

  bool inUse = false;
  Walk([&](const Item& item) {
    // The walk stops at the first item that holds the same token for a different escort.
    inUse = item.value && item.value->Token == token->Token && item.value->EsPID != token->EsPID;
    return !inUse;
  });
  trace += ozk::Sprintf("  checked %d items, inuse=%v\n", Live(), inUse);

  // The UMS sign-out happens only when no other escort holds the token; its error is traced and
  // not retried.
  if (!inUse) {
    net::Values args;
    args.Set("t", token->Token);
    const ozk::Err out = utils::ZivReq("GET", utils::UMSApi("logout"), args);
    trace += ozk::Sprintf("  logout: not in use (err=%s)\n", out.what());
  }
  ozk::LogText(std::move(trace));
}

}  // namespace adm
