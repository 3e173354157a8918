/*
 * Holds the process's cookie jar and serves /auth on it. POST stores an escort's sign-in under
 * "<cookie>|<pid>". GET finds a cookie's sign-in, optionally for one dialog, and returns its login
 * and token. DELETE removes the escort's own items and marks the cookie's other items ceased.
 * apiAuth creates the jar before registering the routes, and the handlers and CountJar all use
 * that one global.
 */
#include "adm/api_auth.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "adm/cookie.h"
#include "adm/serve.h"
#include "ozk/ozk.h"
#include "vusk/api/api.h"
#include "vusk/handler/handler.h"
#include "vusk/param/param.h"
#include "vusk/vusk.h"

namespace adm {
namespace {

using vusk::arg::Args;
using vusk::arg::Get;
using vusk::param::Int;

// The process's jar, made once at start-up before the server runs.
std::unique_ptr<CookieJar> g_jar;

// Dereferences without a check, so it may be called only after initCookieJar; CountJar tests g_jar
// itself instead.
CookieJar& jar() { return *g_jar; }

void initCookieJar(std::chrono::milliseconds lifetime, std::size_t perCookie) {
  g_jar = std::make_unique<CookieJar>(lifetime, perCookie);
}

// POST and DELETE act only for the process at the other end of the socket.
void requirePeer(const net::Request& r, Int pid) {
  const auto& peer = r.Peer();
  // Throws the 403 reply, so the calling handler goes no further.
  if (!peer || Int(peer->pid) != pid) throw vusk::Reply(403);
}

// Writes a request's trace in one write when the action ends.
class Trace {
 public:
  explicit Trace(std::string head) : text_(std::move(head)) {}
  // The collected text is logged in one call when the scope ends, so one request's lines stay
  // together.
  ~Trace() { ozk::LogText(std::move(text_)); }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;
  std::string& operator*() { return text_; }

 private:
  std::string text_;
};

// An empty dialog is decided by the cookie's first item in the walk; a
// given dialog looks for its own item, ceased or not, and refreshes it.
vusk::Result handleAuthGet(Args& a, net::ResponseWriter&, net::Request&) {
  // The "|" keeps cookie "ab" from matching items of cookie "abc": "abc|7" does not start with
  // "ab|".
  const std::string prefix = Get<std::string>(a, "cookie") + "|";
  const std::string dialog = Get<std::string>(a, "dialog");
  TokenRef found;
  {
    // The trace is scoped so it is logged before the reply is built; the count it shows is taken
    // before the walk.
    Trace trace(ozk::Sprintf("auth-get: cookie=%s; dialog=%s; checking %d items...\n", KeyTag(prefix), dialog,
                             jar().Live()));
    jar().Walk([&](const CookieJar::Item& item) {
      *trace += ozk::Sprintf("\tchecking: %s, ", KeyTag(item.key));
      if (!item.key.starts_with(prefix)) {
        *trace += "cookie mismatch, skipped\n";
        return true;
      }
      const Token& t = *item.value;
      // With no dialog, the cookie's first item in the walk, its most recent, decides. A live item
      // is returned, while a ceased one ends the search with 404 and older items are not tried.
      if (dialog.empty()) {
        if (t.Ceased) {
          *trace += ozk::Sprintf("cookie match, cannot authenticate via ceased dialog '%s'\n", t.Dialog);
        } else {
          found = item.value;
          *trace += ozk::Sprintf("cookie match, authenticated new dialog for login '%s'\n", t.Login);
        }
        return false;
      }
      // A matching dialog is returned even when ceased, and Refresh restarts its lifetime. Calling
      // Refresh inside the walk relies on visits running without the jar's lock.
      if (dialog == t.Dialog) {
        found = item.value;
        jar().Refresh(item.key);
        *trace += ozk::Sprintf("cookie match, updated dialog '%s', login=%s\n", dialog, t.Login);
        return false;
      }
      *trace += "dialog mismatch, skipped\n";
      return true;
    });
  }
  if (!found) return vusk::Reply(404);
  return vusk::Reply(200).WithData(*found);
}

vusk::Result handleAuthPost(Args& a, net::ResponseWriter&, net::Request& r) {
  const Int pid = Get<Int>(a, "pid");
  requirePeer(r, pid);
  // The key combines the cookie with the checked pid, so each escort has one item per cookie and a
  // repeated POST replaces it.
  const std::string key = JarKey(Get<std::string>(a, "cookie"), pid);
  // Escort opens a pidfd while the peer is known to run, so a later kill cannot reach a process
  // that reused the pid.
  auto token = std::make_shared<const Token>(Token{
      .Login = Get<std::string>(a, "login"),
      .Token = Get<std::string>(a, "token"),
      .Dialog = Get<std::string>(a, "dialog"),
      .EsPID = pid,
      .Ceased = false,
      .Escort = std::make_shared<const Pidfd>(pid_t(pid)),
  });
  // The log shows the key's tag and leaves out the access token.
  ozk::LogText(ozk::Sprintf("auth/post: %s =>\n\tlogin: %s\n\tdialog: %s\n\tespid: %d\n\tceased: %v", KeyTag(key),
                            token->Login,
                            token->Dialog, token->EsPID, token->Ceased));
  jar().Store(key, std::move(token));
  return vusk::Reply(200);
}

// Removes the escort's own items; the cookie's other items are marked
// ceased and keep the time they had left.
vusk::Result handleAuthDelete(Args& a, net::ResponseWriter&, net::Request& r) {
  const Int pid = Get<Int>(a, "pid");
  requirePeer(r, pid);
  const std::string prefix = Get<std::string>(a, "cookie") + "|";
  Trace trace(ozk::Sprintf("auth/delete:\n\tcookie: %s\n\tpid: %d\n", KeyTag(prefix), pid));
  std::vector<std::string> doomed;
  jar().Walk([&](const CookieJar::Item& item) {
    if (!item.key.starts_with(prefix)) return true;
    // The escort's own items are only collected during the walk and deleted after it.
    if (item.value->EsPID == pid) {
      doomed.push_back(item.key);
      return true;
    }
    // Items are immutable, so the ceased version is a new Token, which shares Escort with the old
    // one.
    auto marked = std::make_shared<Token>(*item.value);
    marked->Ceased = true;
    // Restoring with the time left keeps the original expiry: an item with 90 s left keeps 90 s
    // rather than a fresh lifetime. An item already past expiry is skipped.
    if (const auto left = item.expires - ttlcache::Clock::now(); left > CookieJar::Duration::zero()) {
      jar().Restore(item.key, std::move(marked), left);
    }
    return true;
  });
  *trace += ozk::Sprintf("\tchecked %d items, deleting %d items:\n", jar().Live(), doomed.size());
  for (const std::string& key : doomed) {
    *trace += ozk::Sprintf("\t  > %s\n", KeyTag(key));
    // Delete evicts with reason deleted, so the escort is not killed. Its token is still signed
    // out if no other escort uses it.
    jar().Delete(key);
  }
  return vusk::Reply(200);
}

}  // namespace

void apiAuth(net::Router& router, std::chrono::milliseconds lifetime, std::size_t perCookie) {
  initCookieJar(lifetime, perCookie);
  using vusk::param::New;
  const auto cookie = New<std::string>("cookie").IsRequired().WithHelp("COOKIE");
  const auto pid = New<Int>("pid").IsRequired().WithHelp("Escort的进程ID");
  vusk::Register(
      vusk::api::New("/auth").WithHandlers(
          vusk::handler::GET(New<std::string>("cookie").IsRequired(), New<std::string>("dialog"))
              .WithActions(handleAuthGet)
              .WithHelp("通过COOKIE获取访问令牌"),
          vusk::handler::POST(cookie, New<std::string>("dialog").IsRequired().WithHelp("对话ID（每个浏览器窗口生成的UUID）"),
                              New<std::string>("login").IsRequired().WithHelp("登录标识"),
                              New<std::string>("token").IsRequired().WithHelp("访问令牌"), pid)
              .WithActions(handleAuthPost)
              .WithHelp("将COOKIE与访问令牌关联"),
          vusk::handler::DELETE(cookie, pid).WithActions(handleAuthDelete).WithHelp("删除COOKIE（退出ESCORT）")),
      router);
}

// Counts every live item, plus the distinct cookies with at least one item not ceased. For
// example, "a|1", "a|2" (ceased) and "b|3" give items 3 and signedIn 2. Before the jar exists,
// both counts stay zero.
JarCount CountJar() {
  JarCount n;
  if (!g_jar) return n;
  std::set<std::string> guests;
  jar().Walk([&](const CookieJar::Item& item) {
    ++n.items;
    if (item.value && !item.value->Ceased) guests.insert(item.key.substr(0, item.key.find('|')));
    return true;
  });
  n.signedIn = guests.size();
  return n;
}

}  // namespace adm
