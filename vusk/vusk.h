// The HTTP API framework vusk: the root module. Reply constructors, the
// endpoint interface that Register puts into route tables, the endpoint
// registry and the process-wide global actions.
#pragma once

#include <atomic>
#include <concepts>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/router.h"
#include "vusk/action.h"
#include "vusk/internal/printer.h"
#include "vusk/internal/reply.h"
#include "vusk/description.h"

namespace vusk {

// A JSON reply with `code` and nothing else set.
inline internal::Reply Reply(int code) { return internal::Reply(code); }

// A raw reply: `code` is the HTTP status and the data is the body.
inline internal::Reply RawReply(int code) { return internal::Reply(code, true); }

// An endpoint: one path pattern served by ServeHTTP, and its description.
class API {
 public:
  virtual ~API() = default;
  virtual std::string Endpoint() const = 0;
  virtual void ServeHTTP(net::ResponseWriter& w, net::Request& r) = 0;
  virtual std::vector<ApiSpec> Spec(const internal::Printer* p) const = 0;
  // Whether every answer comes at once from memory (net::Router::HandleAtOnce).
  virtual bool AtOnce() const { return false; }
};

// Puts the endpoint into the given route tables (the default route table
// when none is given) and into the endpoint registry. An endpoint ending
// in "/?" is registered twice: "/x/?" as "/x/" (the subtree) and "/x".
// An endpoint that answers at once is served on the server's I/O threads;
// the global actions then run there too. Done at start-up.
void RegisterOn(std::shared_ptr<API> api, const std::vector<net::Router*>& routers);

template <class... R>
  requires(std::same_as<R, net::Router> && ...)
void Register(std::shared_ptr<API> api, R&... routers) {
  RegisterOn(std::move(api), std::vector<net::Router*>{&routers...});
}

template <std::derived_from<API> T, class... R>
  requires(std::same_as<R, net::Router> && ...)
void Register(T api, R&... routers) {
  RegisterOn(std::make_shared<T>(std::move(api)), std::vector<net::Router*>{&routers...});
}

// The endpoint registry: pattern -> endpoint.
std::map<std::string, std::shared_ptr<API>> Endpoints();

// The actions run before every handler of every endpoint, in order.
std::vector<Action> GlobalActions();
// Appends a global action; done at start-up.
void AddGlobalAction(Action action);

// When on, no endpoint decodes JSON request bodies into raw values. Off by
// default; switched, if at all, at start-up.
extern std::atomic<bool> RawJSONBodies;

}  // namespace vusk
