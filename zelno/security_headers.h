// The header fields every answer of the web service carries: a content
// security policy that admits only our own files and no inline script, no
// framing by other sites, no type sniffing, no referrer, and HSTS when the
// service speaks HTTPS.
#pragma once

#include "net/router.h"

namespace zelno {

// `next` with the security header fields on each of its answers. They are
// set as the answer's head is written (or when `next` returns without one),
// replacing any of the same name, so that an answer relayed from elsewhere
// (the proxied terminal, whose program sends fields of its own) carries
// ours, each once. Answers under "/tty/" may also use inline styles, which
// the terminal library makes as it draws. Strict-Transport-Security is sent
// only when `https`.
net::Handler withSecurityHeaders(net::Handler next, bool https);

}  // namespace zelno
