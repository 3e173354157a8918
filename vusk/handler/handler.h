// Handler: what one HTTP method of an endpoint does. It declares its
// parameters, a help text and a chain of actions, and optionally example
// replies (the first of which is the mock answer while there are no
// actions), tags, access control by network range and a rate limit.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "net/request.h"
#include "net/response_writer.h"
#include "ozk/error.h"
#include "tokenbucket/tokenbucket.h"
#include "vusk/action.h"
#include "vusk/arg/args.h"
#include "vusk/internal/message.h"
#include "vusk/internal/panic.h"
#include "vusk/internal/reply.h"
#include "vusk/net_range.h"
#include "vusk/param/param.h"
#include "vusk/description.h"
#include "vusk/tag/tag.h"

namespace vusk::handler {

using ParamPtr = std::shared_ptr<const param::Param>;

class Handler {
 public:
  // A handler of `method` ("GET", "POST", ... or "*" for every method the
  // endpoint has no handler of its own for).
  explicit Handler(std::string method);

  // Declares parameters: param::param values or shared Param pointers. A
  // name declared twice raises "duplicated param: <name>".
  template <class... P>
  Handler& WithParams(P&&... params) {
    (AddParam(ToParam(std::forward<P>(params))), ...);
    return *this;
  }
  // Replaces the action chain.
  template <class... A>
  Handler& WithActions(A&&... actions) {
    exec_ = std::vector<Action>{Action(std::forward<A>(actions))...};
    return *this;
  }
  template <class... A>
  Handler& WithHelp(std::string format, A&&... args) {
    help_ = std::move(format);
    harg_.clear();
    (harg_.emplace_back(std::forward<A>(args)), ...);
    return *this;
  }
  // Replaces the example replies.
  template <class... R>
  Handler& WithReplySpec(R&&... replies) {
    spec_ = std::vector<internal::Reply>{internal::Reply(std::forward<R>(replies))...};
    return *this;
  }
  // The handler's replies are raw; failures get the raw failure answer.
  Handler& WithRawReply();
  // Left out of the endpoint description.
  Handler& IsHidden();
  // Replaces the tags: each tag's text is listed under Key(type).
  template <class... T>
  Handler& WithTags(T&&... tags) {
    return WithTagList(std::vector<tag::Tag>{tag::Tag(std::forward<T>(tags))...});
  }
  Handler& WithTagList(const std::vector<tag::Tag>& tags);
  // Trust only requests from `range` (loopback always); with `xff` the
  // first X-Forwarded-For address counts as the client's.
  Handler& WithAccessControl(std::shared_ptr<NetRange> range, bool xff = false);
  // A token bucket of `rate` tokens per second holding at most
  // max(burst, 0), starting full; a rate of 0 or less means no limit.
  Handler& WithRateLimit(double rate, int burst);

  const std::string& Method() const { return verb_; }
  bool IsRaw() const { return rawr_; }
  bool Hidden() const { return hide_; }
  const std::map<std::string, std::vector<std::string>>& Tags() const { return tags_; }
  const std::vector<internal::Reply>& ReplySpec() const { return spec_; }
  const std::map<std::string, ParamPtr>& Params() const { return pars_; }
  // The help text printed by `p`, in paragraphs.
  std::vector<std::string> Help(const internal::Printer* p) const;
  // The parameters' descriptions, sorted by name.
  std::vector<vusk::ParamSpec> ParamSpec(const internal::Printer* p) const;
  bool IsRemoteAllowed(const net::Request& r) const;
  // Whether the limiter refuses a token now (an allowed request takes one).
  bool IsRateLimited() const;

  // Lets every parameter parse the raw values: the values land in `a`, the
  // names leave the raw values, and what is left becomes `a`'s extras.
  // The messages of a parameter that complains, else none.
  std::vector<internal::ParametricMessage> ValidateArgs(arg::RawValues raw, arg::Args& a) const;
  // Runs the action chain and answers; the reply, or none when an action
  // answered itself.
  std::optional<internal::Reply> Exec(arg::Args& a, net::ResponseWriter& w, net::Request& r) const;
  // Answers a "not implemented" reply: with the first example reply and a
  // note that it is mock data, or with the reply itself when there is none.
  void TryServeMock(net::ResponseWriter& w, internal::Reply r5) const;
  // Logs a failure with its stack (LogPanic) and writes the failure answer.
  internal::Reply HandlePanic(net::ResponseWriter& w, const ozk::Err& raised) const;

 private:
  template <class P>
  static ParamPtr ToParam(P&& p) {
    using D = std::decay_t<P>;
    if constexpr (std::is_convertible_v<D, ParamPtr>) return ParamPtr(std::forward<P>(p));
    else return std::make_shared<const D>(std::forward<P>(p));
  }
  void AddParam(ParamPtr p);
  internal::Reply Answer(net::ResponseWriter& w, internal::Reply r) const;

  internal::PanicHandler errh_ = internal::ApiPanicHandler;
  std::map<std::string, ParamPtr> pars_;
  std::map<std::string, std::vector<std::string>> tags_;
  std::string help_;
  std::string verb_;
  std::vector<internal::MesgArg> harg_;
  std::vector<Action> exec_;
  std::vector<internal::Reply> spec_;
  bool hide_ = false;
  std::shared_ptr<tokenbucket::Limiter> rate_;
  bool rawr_ = false;
  struct {
    std::shared_ptr<NetRange> nr;
    bool xff = false;
  } acl_;
};

template <class... P>
Handler New(std::string method, P&&... params) {
  Handler h(std::move(method));
  h.WithParams(std::forward<P>(params)...);
  return h;
}

template <class... P>
Handler GET(P&&... params) {
  return New("GET", std::forward<P>(params)...);
}

template <class... P>
Handler POST(P&&... params) {
  return New("POST", std::forward<P>(params)...);
}

template <class... P>
Handler DELETE(P&&... params) {
  return New("DELETE", std::forward<P>(params)...);
}

}  // namespace vusk::handler
