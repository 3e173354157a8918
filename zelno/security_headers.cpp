#include "zelno/security_headers.h"

#include <string>
#include <string_view>

#include "net/response_writer.h"

namespace zelno {
namespace {

constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-src 'self'; frame-ancestors 'self'; base-uri 'none'; form-action 'self'; object-src 'none'";
// xterm.js adds <style> elements and style attributes at run time; scripts
// stay as strict as anywhere else.
constexpr std::string_view kTerminalPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; frame-src 'self'; frame-ancestors 'self'; base-uri 'none'; form-action 'self'; "
    "object-src 'none'";
// Where the greeter proxies the terminal.
constexpr std::string_view kTerminalPath = "/tty/";

void Apply(net::Headers& h, std::string_view policy, bool https) {
  h.Set("Content-Security-Policy", std::string(policy));
  h.Set("X-Frame-Options", "SAMEORIGIN");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  // Over plain HTTP a browser ignores it anyway; a relayed one is dropped
  // so that no answer claims what the service does not do.
  if (https) h.Set("Strict-Transport-Security", "max-age=31536000");
  else h.Del("Strict-Transport-Security");
}

}  // namespace

net::Handler withSecurityHeaders(net::Handler next, bool https) {
  return [next = std::move(next), https](net::ResponseWriter& w, net::Request& r) {
    const std::string_view policy = r.Path().starts_with(kTerminalPath) ? kTerminalPolicy : kPolicy;
    net::HeadWatch secured(w, [&](int) { Apply(w.Header(), policy, https); });
    next(secured, r);
    secured.Settle();
  };
}

}  // namespace zelno
