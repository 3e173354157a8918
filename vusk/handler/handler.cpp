/*
 * Defines one HTTP method's handler for an endpoint: its parameters keyed by name, tags, access
 * range, rate limiter, action chain, reply specs and error handler. ValidateArgs parses raw
 * request values into an Args record, Exec runs the actions in order on it, and a 501 reply is
 * swapped for a mock built from the first reply spec. HandlePanic logs a raised error with its
 * frames and hands the reply to the error handler.
 */
#include "vusk/handler/handler.h"

#include <algorithm>

#include "ozk/assert.h"
#include "vusk/internal/text.h"

namespace vusk::handler {
namespace {

constexpr std::string_view kMockNote = "Mock data. Backend not implemented";
constexpr std::string_view kBadRawData = "data for raw Reply must be string, []byte or io.Reader";

}  // namespace

Handler::Handler(std::string method) : verb_(std::move(method)) {}

void Handler::AddParam(ParamPtr p) {
  ozk::Assert(p != nullptr, "nil param");
  const std::string& name = p->Name();
  // Parameter names must be unique in a handler; a second parameter with the same name fails the
  // assertion.
  ozk::Assert(!pars_.contains(name), "duplicated param: %s", name);
  pars_.emplace(name, std::move(p));
}

Handler& Handler::WithRawReply() {
  rawr_ = true;
  // Raw replies also switch the error handler, so errors are answered in raw form.
  errh_ = internal::RawPanicHandler;
  return *this;
}

Handler& Handler::IsHidden() {
  hide_ = true;
  return *this;
}

Handler& Handler::WithTagList(const std::vector<tag::Tag>& tags) {
  tags_.clear();
  // Replaces all earlier tags; types are normalised, so "Group" and "group" collect into one list.
  for (const auto& t : tags) tags_[internal::Key(t.Type)].push_back(t.Text);
  return *this;
}

Handler& Handler::WithAccessControl(std::shared_ptr<NetRange> range, bool xff) {
  acl_.nr = std::move(range);
  acl_.xff = xff;
  return *this;
}

Handler& Handler::WithRateLimit(double rate, int burst) {
  // A rate of zero or below removes the limiter; a negative burst is clamped to 0.
  if (rate > 0) rate_ = std::make_shared<tokenbucket::Limiter>(rate, std::max(burst, 0));
  else rate_.reset();
  return *this;
}

std::vector<std::string> Handler::Help(const internal::Printer* p) const {
  if (help_.empty()) return {};
  return internal::Segment(internal::FormatWith(p, help_, harg_));
}

std::vector<vusk::ParamSpec> Handler::ParamSpec(const internal::Printer* p) const {
  std::vector<vusk::ParamSpec> specs;
  specs.reserve(pars_.size());
  for (const auto& [name, par] : pars_)
    specs.push_back({par->Default(), par->Name(), par->Type(), par->Rules(p), par->Help(p), par->Required()});
  // Names are already lower case (Key), so the map's order is the order
  // of the lower-cased names.
  return specs;
}

bool Handler::IsRemoteAllowed(const net::Request& r) const {
  if (!acl_.nr) return true;
  return acl_.nr->IsTrustedRequest(r, acl_.xff);
}

// Only a handler with a limiter can be limited, and only when the limiter refuses the request.
bool Handler::IsRateLimited() const { return rate_ && !rate_->Allow(); }

// Parameters run in name order on a copy of the raw values. The first one that gives messages
// stops the run and returns them, leaving earlier values set in the record. Each parameter's raw
// entry is erased, so what is left becomes the extras.
std::vector<internal::ParametricMessage> Handler::ValidateArgs(arg::RawValues raw, arg::Args& a) const {
  for (const auto& [name, p] : pars_) {
    param::ParseResult res = p->Parse(raw);
    if (!res.messages.empty()) return std::move(res.messages);
    // An empty parse result adds no name, so Has stays false for it.
    if (!res.values.empty()) a.Set(name, std::move(res.values));
    if (const auto it = raw.find(name); it != raw.end()) raw.erase(it);
  }
  a.SetExtras(std::move(raw));
  return {};
}

internal::Reply Handler::Answer(net::ResponseWriter& w, internal::Reply r) const {
  // A 501 is answered with mock data when a reply spec exists, but it is still returned as a 501.
  if (r.Code == 501) TryServeMock(w, r);
  else r.Emit(w);
  return r;
}

// With no actions, a localised 501 "Not Implemented" goes through the mock path. Otherwise each
// action's result decides: none means the action answered itself and null is returned; a reply is
// localised and answered; a next record carries the chain on; anything else is answered as 500
// with the error's text.
std::optional<internal::Reply> Handler::Exec(arg::Args& first, net::ResponseWriter& w, net::Request& r) const {
  if (exec_.empty()) {
    internal::Reply rep(501, rawr_);
    rep.WithLocalizer(first.Localizer()).WithHelp("Not Implemented");
    TryServeMock(w, rep);
    return rep;
  }
  arg::Args* a = &first;
  arg::Handle owned;  // a record an action took from the pool
  for (const auto& action : exec_) {
    Result res = action(*a, w, r);
    if (res.IsNone()) return std::nullopt;
    if (internal::Reply* rep = res.Reply()) {
      rep->WithLocalizer(a->Localizer());
      return Answer(w, std::move(*rep));
    }
    if (arg::Args* next = res.Next()) {
      // An owned record stays alive while later actions use it; it goes back to the pool when
      // replaced or when Exec returns.
      if (arg::Handle h = res.TakeOwned()) owned = std::move(h);
      a = next;
      continue;
    }
    const ozk::Err* err = res.Error();
    internal::Reply rep(500);
    rep.WithHelp("%s", std::string(err ? err->Text() : std::string_view()));
    rep.Emit(w);
    return rep;
  }
  // Reached only when the last action also asked to go on to a next record.
  internal::Reply rep(500);
  rep.WithHelp("action chain broken");
  rep.Emit(w);
  return rep;
}

void Handler::TryServeMock(net::ResponseWriter& w, internal::Reply r5) const {
  if (spec_.empty()) {
    r5.Emit(w);
    return;
  }
  const internal::Reply& e = spec_.front();
  internal::Reply mock(e.Code, e.Raw);
  if (e.Raw) {
    const bool bytes = std::holds_alternative<std::string>(e.Data) || std::holds_alternative<internal::ReaderPtr>(e.Data);
    // Raw mock data must be bytes, either text or a reader.
    ozk::Assert(bytes, std::string(kBadRawData));
  }
  mock.Data = e.Data;
  std::string note(kMockNote);
  if (const auto& p = r5.Localizer()) {
    mock.WithLocalizer(p);
    const ozk::FmtArg args[] = {ozk::FmtArg(note)};
    // The note is passed through the printer so a translation can replace it.
    note = p->Sprintf("%v", args);
  }
  const std::string m = e.Mesg();
  // A spec message of "gone" gives "gone (Mock data. Backend not implemented)"; an empty message
  // leaves the note alone.
  mock.WithHelp("%s", m.empty() ? note : m + " (" + note + ")");
  mock.Emit(w);
}

internal::Reply Handler::HandlePanic(net::ResponseWriter& w, const ozk::Err& raised) const {
  const ozk::Frames& where = raised.Where();
  // Frames carried by the error are preferred; when there are none, the frames at this point are
  // captured.
  const std::vector<std::string> frames = where.empty() ? ozk::Frames::Capture().Lines() : where.Lines();
  internal::LogPanic(ozk::Sprintf("%v", raised), frames);
  return errh_(w, raised);
}

}  // namespace vusk::handler
