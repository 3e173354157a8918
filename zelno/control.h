// The control client: calls on the greeter's control API (/auth, /notify, /audit)
// over its abstract Unix socket, made by escorts and by the greeter's page
// handlers. Every call opens its own connection and keeps no state.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>

#include "ozk/error.h"

namespace zelno {

// Where the greeter serves the control API; the leading "@" names the
// abstract namespace.
inline constexpr char kControlSocket[] = "@zelno.socket";

// A sign-in held in the cookie jar, as GET /auth answers it.
struct Token {
  std::string Login;
  std::string Token;
};

// Registers this process's terminal (`dialog`) for `cookie` with the
// sign-in (3 s). A failure is printed as "setCookie: <error>" on standard
// error and logged.
void setCookie(const std::string& cookie, const std::string& dialog, const std::string& login,
               const std::string& token);

// A usable sign-in of `cookie` (`dialog` may be empty) (3 s). No item
// answers code 404, which comes back as the error; nothing is printed.
// On any error the token is empty.
std::pair<Token, ozk::Err> getCookie(const std::string& cookie, const std::string& dialog);

// Deletes this process's items of `cookie` and marks the cookie's other
// items ceased (3 s). A failure is printed as "delCookie: <error>".
void delCookie(const std::string& cookie);

// Hands a notice to the browser window `tid` of client `cid` (1 s). A
// failure is printed as "notifyEvent: <error>".
void notifyEvent(const std::string& cid, const std::string& tid, const std::string& msg);

// Hands an event of the audit trail, with its fields, to the greeter, which
// adds the guest of `cookie` (1 s). A failure is only logged: the trail is
// the greeter's, and the escort's work goes on without it.
void auditEvent(const std::string& cookie, const std::string& event, const nlohmann::ordered_json& fields);

}  // namespace zelno
