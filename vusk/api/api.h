// API: an endpoint of the framework, one path pattern with at most one
// handler per HTTP method, and the dispatcher that serves its requests:
// method selection (with automatic answers to HEAD and OPTIONS), access
// control, rate limit, trace context, language, compression, global
// actions, the collection of raw values from headers, cookies, body, query
// and path, their validation, the action chain and the failure answers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vusk/cors/cors.h"
#include "vusk/handler/handler.h"
#include "vusk/tag/tag.h"
#include "vusk/vusk.h"

namespace vusk::api {

class API final : public vusk::API {
 public:
  // An endpoint that does not begin with "/" gets one. Its wildcards, {name}
  // or {name...}, supply the parameters of the same names.
  explicit API(std::string endpoint);
  API(const API& other);
  API& operator=(const API& other);
  API(API&&) noexcept = default;
  API& operator=(API&&) noexcept = default;
  ~API() override = default;

  // handlers[method] = handler; a later one replaces an earlier one of the
  // same method.
  template <class... H>
  API& WithHandlers(H&&... handlers) {
    (AddHandler(handler::Handler(std::forward<H>(handlers))), ...);
    return *this;
  }
  // Keeps JSON request bodies out of the raw values.
  API& WithRawJSONBody();
  // Gives every handler the endpoint has now these tags (replacing theirs).
  template <class... T>
  API& WithTags(T&&... tags) {
    return WithTagList(std::vector<tag::Tag>{tag::Tag(std::forward<T>(tags))...});
  }
  API& WithTagList(const std::vector<tag::Tag>& tags);
  // The endpoint's own CORS hook, called first for every request.
  API& WithCORSHandler(cors::Handler hook);
  // Compresses answers to GET requests that accept gzip.
  API& EnableGZIP();
  // Declares that the handlers answer at once from memory: they read no
  // body and wait for no disk, peer or lock held long. The server then
  // answers on its I/O threads, without the hand-off to a worker.
  API& AnswersAtOnce();

  const std::vector<std::string>& PathArgs() const { return pathArgs_; }
  const std::map<std::string, handler::Handler, std::less<>>& Handlers() const { return handlers_; }

  std::string Endpoint() const override { return endPoint_; }
  bool AtOnce() const override { return atOnce_; }
  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override;
  // One description per handler that is not hidden; a parameter named like
  // a {name} wildcard of the endpoint is required.
  std::vector<ApiSpec> Spec(const internal::Printer* p) const override;

 private:
  void AddHandler(handler::Handler h);
  void Serve(const handler::Handler& h, net::ResponseWriter& w, net::Request& r);

  cors::Handler corsProc_;
  bool gzWriter_ = false;
  std::map<std::string, handler::Handler, std::less<>> handlers_;
  std::string endPoint_;
  std::vector<std::string> pathArgs_;
  std::unique_ptr<std::once_flag> init_ = std::make_unique<std::once_flag>();
  bool rawJSON_ = false;
  bool atOnce_ = false;
};

inline API New(std::string endpoint) { return API(std::move(endpoint)); }

}  // namespace vusk::api
