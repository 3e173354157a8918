/*
 * Sends HTTP calls to the user-management service and reads its answers. HttpReq builds one client
 * request: the form body or merged URL query, a Content-Type header and a timeout from the
 * deadline. It runs the request and hands a 200 body to the caller's callback. ZivReq is built on
 * HttpReq: its callback parses the body as a reply envelope and copies the data out on code 200.
 * For any other code it logs the call and keeps that reply as the error. Both run inside
 * ozk::Catch, so whatever is raised inside comes back as the returned Err.
 */
#include "utils/http.h"

#include <cctype>

#include "net/client.h"
#include "ozk/ozk.h"
#include "vusk/vusk.h"

namespace utils {
namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(9);

// The URL with the query's values replaced name by name and encoded again.
std::string MergeQuery(const std::string& url, const net::Values& args) {
  // The fragment is dropped and never sent. A URL without '#' keeps its whole text, because find
  // returns npos and substr(0, npos) takes everything.
  const auto hash = url.find('#');
  const std::string base = url.substr(0, hash);
  const auto q = base.find('?');
  net::Values query;
  // A query that does not parse raises, and the caller's Catch turns that into the call's error.
  if (q != std::string::npos) ozk::Assert(net::ParseQuery(std::string_view(base).substr(q + 1), query));
  for (const auto& [name, values] : args) {
    // Each name in args replaces that name's whole list. Example: "?b=2&a=1&b=9" with b=3 keeps
    // a=1 and ends with b=3 only.
    query.Del(name);
    for (const auto& v : values) query.Add(name, v);
  }
  // Without a '?', q is npos, so the whole base is kept and the re-encoded query is appended after
  // it.
  std::string out = base.substr(0, q);
  const std::string encoded = query.Encode();
  if (!encoded.empty()) out += "?" + encoded;
  return out;
}

nlohmann::json LowerKeys(const nlohmann::json& j) {
  // Only the top-level keys are lower-cased; nested objects and non-object values pass through
  // unchanged. When two keys differ only in case, the one visited later overwrites the earlier.
  if (!j.is_object()) return j;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : j.items()) {
    std::string key = k;
    for (auto& ch : key) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    out[key] = v;
  }
  return out;
}

}  // namespace

ozk::Err HttpReq(std::optional<Deadline> deadline, std::string_view method, const std::string& url,
                 const net::Values& args, const BodyProc& proc) {
  return ozk::Catch([&] {
    // With no deadline, the call gets 9 seconds counted from this point.
    const auto until = deadline.value_or(std::chrono::steady_clock::now() + kDefaultTimeout);
    net::ClientRequest req;
    req.method = std::string(method);
    if (method == "POST") {
      req.url = url;
      req.body = args.Encode();
    } else if (method == "GET" || method == "DELETE") {
      req.url = MergeQuery(url, args);
    } else {
      throw vusk::Reply(400).WithHelp("qq7.HttpReq: method '%v' not supported", std::string(method));
    }
    // The form content type is set for every method, including GET and DELETE, which carry no
    // body.
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The timeout is clamped to at least 1 ms, so a deadline that has already passed never yields
    // a zero or negative timeout.
    req.timeout = std::max(left, std::chrono::milliseconds(1));
    const net::ClientResponse resp = net::Do(req);
    // The error text is the status line itself, for example "404 Not Found".
    ozk::Assert(resp.status == 200, resp.status_line);
    if (proc) proc(resp.body);
  });
}

ozk::Err ZivReq(std::string_view method, const std::string& url, const net::Values& args, nlohmann::json* out) {
  return ozk::Catch([&]() -> ozk::Err {
    // The callback returns void, so a refusal is carried out through this variable. It stays null
    // on code 200, and Catch returns it as the result.
    ozk::Err refusal;
    ozk::Assert(HttpReq(std::nullopt, method, url, args, [&](std::string_view body) {
      vusk::internal::Reply reply = vusk::Reply(0);
      // A body that is not an envelope with a numeric code raises here. HttpReq then returns that
      // failure, and Assert raises it again.
      ozk::Assert(reply.UnmarshalJSON(body));
      if (reply.Code == 200) {
        if (out != nullptr) {
          const auto* data = std::get_if<nlohmann::ordered_json>(&reply.Data);
          *out = data ? LowerKeys(nlohmann::json(*data)) : nlohmann::json();
        }
        return;
      }
      std::string names;
      // Only parameter names are logged, comma-separated. Values such as passwords never reach the
      // log.
      for (const auto& [name, values] : args) names += (names.empty() ? "" : ",") + name;
      ozk::Log("%s %s", std::string(method), url);
      ozk::Log("args=%s", names);
      ozk::Log("code=%v", reply.Code);
      ozk::Log("mesg=%s", reply.Mesg());
      const auto* data = std::get_if<nlohmann::ordered_json>(&reply.Data);
      ozk::Log("data=%v", data ? data->dump() : std::string("<nil>"));
      refusal = ozk::Err(std::move(reply));
    }));
    return refusal;
  });
}

}  // namespace utils
