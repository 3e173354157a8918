#include "zelno/security_headers.h"

#include <string>
#include <string_view>
#include <utility>

#include "net/stream.h"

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

// Passes everything to the server's writer and applies the fields once,
// when the head may go out.
class SecuredWriter final : public net::ResponseWriter {
 public:
  SecuredWriter(net::ResponseWriter& inner, std::string_view policy, bool https)
      : inner_(inner), policy_(policy), https_(https) {}

  net::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    Seal();
    inner_.WriteHeader(status);
  }
  void Write(std::string_view data) override {
    Seal();
    inner_.Write(data);
  }
  void Copy(net::Reader& r) override {
    Seal();
    inner_.Copy(r);
  }
  void Flush() override {
    Seal();
    inner_.Flush();
  }
  net::Stream TakeOver() override {
    Seal();
    return inner_.TakeOver();
  }

  void Seal() {
    if (std::exchange(sealed_, true)) return;
    Apply(inner_.Header(), policy_, https_);
  }

 private:
  net::ResponseWriter& inner_;
  const std::string_view policy_;
  const bool https_;
  bool sealed_ = false;
};

}  // namespace

net::Handler withSecurityHeaders(net::Handler next, bool https) {
  return [next = std::move(next), https](net::ResponseWriter& w, net::Request& r) {
    const std::string_view policy = r.Path().starts_with(kTerminalPath) ? kTerminalPolicy : kPolicy;
    SecuredWriter secured(w, policy, https);
    next(secured, r);
    // The server writes the head of an answer left empty after this.
    secured.Seal();
  };
}

}  // namespace zelno
