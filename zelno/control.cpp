#include "zelno/control.h"

#include <unistd.h>

#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/client.h"
#include "net/url.h"
#include "ozk/ozk.h"
#include "vusk/vusk.h"

namespace zelno {
namespace {

using namespace std::chrono_literals;

constexpr auto kAuthLimit = 3s;
constexpr auto kNotifyLimit = 1s;
// The host is a placeholder: the connection goes to the socket.
constexpr std::string_view kAuthUrl = "http://unix/auth";
constexpr std::string_view kNotifyUrl = "http://unix/notify";
constexpr std::string_view kAuditUrl = "http://unix/audit";

// One exchange with the control API: GET and DELETE carry the form in the
// query, POST as the body. Transport failures and a status other than 200
// are raised; the answer is the decoded envelope.
vusk::internal::Reply exchange(std::string_view method, std::string_view url, const net::Values& form,
                               std::chrono::milliseconds limit) {
  net::ClientRequest req;
  req.method = std::string(method);
  req.unix_socket = kControlSocket;
  // Anyone may bind the abstract name before the greeter does; what the
  // calls carry (sign-ins with their tokens) goes to root's server only.
  req.server_uid = 0;
  req.timeout = limit;
  if (method == "POST") {
    req.url = std::string(url);
    req.body = form.Encode();
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  } else {
    req.url = std::string(url) + "?" + form.Encode();
  }
  const net::ClientResponse resp = net::Do(req);
  ozk::Assert(resp.status == 200, resp.status_line);
  vusk::internal::Reply reply = vusk::Reply(0);
  ozk::Assert(reply.UnmarshalJSON(resp.body));
  return reply;
}

// The catch step of the calls that report their own failure: one line
// "<name>: <error>" on standard error; the error is logged as well.
template <class F>
void reportFailure(std::string_view name, F&& body) {
  ozk::Catch(
      [name](ozk::Err err) {
        if (err) ozk::Stderr()->Write(std::string(name) + ": " + std::string(err.Text()) + "\n");
        return err;
      },
      std::forward<F>(body));
}

std::string ownPid() { return std::to_string(::getpid()); }

// The text under `key` of the reply's data; anything else is raised.
std::string dataText(const vusk::internal::Reply& reply, const char* key) {
  const auto* data = std::get_if<nlohmann::ordered_json>(&reply.Data);
  ozk::Assert(data != nullptr && data->is_object(), "control reply: data is not an object");
  const auto it = data->find(key);
  ozk::Assert(it != data->end() && it->is_string(), "control reply: '%s' is not a text", key);
  return it->get<std::string>();
}

}  // namespace

void setCookie(const std::string& cookie, const std::string& dialog, const std::string& login,
               const std::string& token) {
  reportFailure("setCookie", [&] {
    net::Values form;
    form.Set("pid", ownPid());
    form.Set("cookie", cookie);
    form.Set("dialog", dialog);
    form.Set("login", login);
    form.Set("token", token);
    auto reply = exchange("POST", kAuthUrl, form, kAuthLimit);
    if (reply.Code != 200) throw reply;
  });
}

std::pair<Token, ozk::Err> getCookie(const std::string& cookie, const std::string& dialog) {
  Token found;
  ozk::Err err = ozk::Catch([&] {
    net::Values form;
    form.Set("cookie", cookie);
    form.Set("dialog", dialog);
    auto reply = exchange("GET", kAuthUrl, form, kAuthLimit);
    if (reply.Code != 200) throw reply;
    found.Login = dataText(reply, "login");
    found.Token = dataText(reply, "token");
  });
  if (err) return {Token{}, err};
  return {std::move(found), nullptr};
}

void delCookie(const std::string& cookie) {
  reportFailure("delCookie", [&] {
    net::Values form;
    form.Set("cookie", cookie);
    form.Set("pid", ownPid());
    auto reply = exchange("DELETE", kAuthUrl, form, kAuthLimit);
    if (reply.Code != 200) throw reply;
  });
}

void notifyEvent(const std::string& cid, const std::string& tid, const std::string& msg) {
  reportFailure("notifyEvent", [&] {
    net::Values form;
    form.Set("cid", cid);
    form.Set("tid", tid);
    form.Set("msg", msg);
    const auto reply = exchange("POST", kNotifyUrl, form, kNotifyLimit);
    if (reply.Code != 200) ozk::Raise(reply.Mesg());
  });
}

void auditEvent(const std::string& cookie, const std::string& event, const nlohmann::ordered_json& fields) {
  ozk::CatchLog([&] {
    net::Values form;
    form.Set("pid", ownPid());
    form.Set("cookie", cookie);
    form.Set("event", event);
    form.Set("data", fields.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    const auto reply = exchange("POST", kAuditUrl, form, kNotifyLimit);
    if (reply.Code != 200) ozk::Raise("audit " + event + ": " + reply.Mesg());
  });
}

}  // namespace zelno
