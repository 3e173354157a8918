/*
 * Keeps two process-wide tables in function-local statics: the endpoint registry filled by
 * RegisterOn, and the global action list. RegisterOn routes each pattern on the given routers, or
 * the default router, and records it. Endpoints and GlobalActions return copies taken under their
 * locks, so callers never hold them.
 */
#include "vusk/vusk.h"

#include <mutex>
#include <shared_mutex>

namespace vusk {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<API>> endpoints;
};

Registry& Reg() {
  static Registry r;
  return r;
}

struct Globals {
  std::shared_mutex mu;
  std::vector<Action> actions;
  // Lets the common case, no global actions at all, skip the lock.
  std::atomic<bool> any{false};
};

Globals& Glob() {
  static Globals g;
  return g;
}

}  // namespace

std::atomic<bool> RawJSONBodies{false};

void RegisterOn(std::shared_ptr<API> api, const std::vector<net::Router*>& routers) {
  const std::string endpoint = api->Endpoint();
  std::vector<std::string> patterns;
  // "/x/?" yields the patterns "/x/" and then "/x"; any other endpoint is used as given.
  if (endpoint.size() >= 2 && endpoint.ends_with("/?")) {
    patterns.push_back(endpoint.substr(0, endpoint.size() - 1));
    patterns.push_back(endpoint.substr(0, endpoint.size() - 2));
  } else {
    patterns.push_back(endpoint);
  }
  std::vector<net::Router*> tables = routers;
  if (tables.empty()) tables.push_back(&net::DefaultRouter());
  for (const auto& pattern : patterns) {
    for (net::Router* t : tables) {
      // The lambda holds a shared_ptr copy, so the endpoint lives as long as the route does.
      auto serve = [api](net::ResponseWriter& w, net::Request& r) { api->ServeHTTP(w, r); };
      if (api->AtOnce()) t->HandleAtOnce(pattern, std::move(serve));
      else t->Handle(pattern, std::move(serve));
    }
    const std::lock_guard lock(Reg().mu);
    // A repeated pattern replaces the earlier endpoint in the registry.
    Reg().endpoints.insert_or_assign(pattern, api);
  }
}

std::map<std::string, std::shared_ptr<API>> Endpoints() {
  const std::lock_guard lock(Reg().mu);
  return Reg().endpoints;
}

std::vector<Action> GlobalActions() {
  Globals& g = Glob();
  // Acquire pairs with the release in AddGlobalAction. While no action was ever added, this
  // returns empty without taking the shared lock.
  if (!g.any.load(std::memory_order_acquire)) return {};
  const std::shared_lock lock(g.mu);
  return g.actions;
}

void AddGlobalAction(Action action) {
  Globals& g = Glob();
  const std::unique_lock lock(g.mu);
  g.actions.push_back(std::move(action));
  // Set after the push, under the lock, so a reader that sees true also sees the action.
  g.any.store(true, std::memory_order_release);
}

}  // namespace vusk
