/*
 * Registers POST /audit, through which an escort process reports one event of the audit trail. The
 * handler first checks three things: the caller's socket peer must have the pid it claims, the
 * event must be listed in kEvents, and data must parse to a JSON object. It then keeps only the
 * allowed primitive fields, adds the guest tag derived from the cookie, and hands the result to
 * audit::Record. A failed check answers 403 or 400 and records nothing.
 */
#include "adm/api_audit.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "adm/cookie.h"
#include "audit/trail.h"
#include "vusk/api/api.h"
#include "vusk/handler/handler.h"
#include "vusk/param/param.h"
#include "vusk/vusk.h"

namespace adm {
namespace {

using vusk::arg::Get;
using vusk::param::Int;

// What an escort may report, and the fields it may give; the greeter adds
// the guest's tag and the time, and keeps the chain.
constexpr std::array<std::string_view, 6> kEvents = {"signin.succeeded",   "signin.failed",    "otp.issued",
                                                     "connection.started", "connection.ended", "idle.timeout"};
// A key outside this list is dropped silently, not rejected.
constexpr std::array<std::string_view, 11> kFields = {"login",         "host",          "recording", "size",
                                                      "duration_ms",   "status",        "result",    "reason",
                                                      "script_sha256", "timing_sha256", "addr"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  // The match is exact and case-sensitive, so "Signin.failed" is not among kEvents.
  return std::find(names.begin(), names.end(), name) != names.end();
}

vusk::Result handleAuditPost(vusk::arg::Args& a, net::ResponseWriter&, net::Request& r) {
  const auto& peer = r.Peer();
  // The claimed pid must equal the pid of the process at the other end of the connection, and a
  // request with no known peer is refused as well. So one escort cannot report in another's name.
  if (!peer || Int(peer->pid) != Get<Int>(a, "pid")) return vusk::Reply(403);
  const std::string event = Get<std::string>(a, "event");
  if (!among(kEvents, event)) return vusk::Reply(400).WithHelp("unknown event");
  // With no callback and exceptions off, malformed text yields a discarded value instead of
  // throwing, and is_object rejects it below. The default "{}" gives an empty object.
  const auto data = nlohmann::ordered_json::parse(Get<std::string>(a, "data"), nullptr, false);
  if (!data.is_object()) return vusk::Reply(400).WithHelp("data is not a JSON object");

  audit::Fields fields = audit::Fields::object();
  for (const auto& [key, value] : data.items()) {
    // Arrays and objects are dropped even under allowed keys, so only strings, numbers, booleans
    // and null reach the trail.
    if (among(kFields, key) && value.is_primitive()) fields[key] = value;
  }
  // Only the eight-digit tag of the cookie reaches the trail, never the cookie itself.
  fields["guest"] = GuestTag(Get<std::string>(a, "cookie"));
  audit::Record(event, fields);
  return vusk::Reply(200);
}

}  // namespace

void apiAudit(net::Router& router) {
  using vusk::param::New;
  vusk::Register(vusk::api::New("/audit").WithHandlers(
                     vusk::handler::POST(New<Int>("pid").IsRequired().WithHelp("the escort's process id"),
                                         New<std::string>("cookie").IsRequired().WithHelp("the guest cookie"),
                                         New<std::string>("event").IsRequired().WithHelp("the event's name"),
                                         New<std::string>("data").WithDefault("{}").WithHelp("its fields, a JSON object"))
                         .WithActions(handleAuditPost)
                         .WithHelp("An escort's event of the audit trail")),
                 router);
}

}  // namespace adm
