#include "adm/cookie.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "net/url.h"
#include "ozk/ozk.h"
#include "utils/consts.h"
#include "utils/http.h"

namespace adm {
namespace {

// The error of a failed system call as its bare text ("no such process").
ozk::Err sysErr(int code) { return std::system_error(code, ozk::ErrnoCategory()); }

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
  if (fd_ < 0) openErrno_ = errno;
}

Pidfd::~Pidfd() {
  if (fd_ >= 0) ::close(fd_);
}

ozk::Err Pidfd::Kill() const {
  if (fd_ < 0) return sysErr(openErrno_);
  if (::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) != 0) return sysErr(errno);
  return nullptr;
}

void to_json(nlohmann::json& j, const Token& t) { j = {{"login", t.Login}, {"token", t.Token}}; }
void to_json(nlohmann::ordered_json& j, const Token& t) { j = {{"login", t.Login}, {"token", t.Token}}; }

std::string JarKey(const std::string& cookie, std::int64_t pid) { return ozk::Sprintf("%s|%d", cookie, pid); }

std::string GuestTag(std::string_view cookie) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(cookie.data()), cookie.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag;
  for (int i = 0; i < 4; ++i) {
    tag += kHex[digest[i] >> 4];
    tag += kHex[digest[i] & 0xf];
  }
  return tag;
}

std::string KeyTag(std::string_view key) {
  const auto bar = key.rfind('|');
  if (bar == std::string_view::npos) return GuestTag(key);
  return GuestTag(key.substr(0, bar)) + std::string(key.substr(bar));
}

CookieJar::CookieJar(Duration lifetime)
    : lifetime_(lifetime), cache_(ttlcache::Options{.ttl = lifetime, .capacity = kCapacity}) {
  cache_.OnEviction([this](ttlcache::Reason reason, const std::string& key, const TokenRef& token) {
    evict(reason, key, token);
  });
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

  const ozk::Err killed = token->Escort ? token->Escort->Kill() : sysErr(ESRCH);
  trace += ozk::Sprintf("  action: kill escort #%d (err=%s)\n", token->EsPID, killed.what());

  bool inUse = false;
  Walk([&](const Item& item) {
    inUse = item.value && item.value->Token == token->Token && item.value->EsPID != token->EsPID;
    return !inUse;
  });
  trace += ozk::Sprintf("  checked %d items, inuse=%v\n", Live(), inUse);

  if (!inUse) {
    net::Values args;
    args.Set("t", token->Token);
    const ozk::Err out = utils::ZivReq("GET", utils::UMSApi("logout"), args);
    trace += ozk::Sprintf("  logout: not in use (err=%s)\n", out.what());
  }
  ozk::LogText(std::move(trace));
}

}  // namespace adm
