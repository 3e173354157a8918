#include "zelno/ws.h"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "adm/event.h"
#include "net/router.h"
#include "net/websocket.h"

namespace zelno {
namespace {

using Connection = std::shared_ptr<net::websocket::Connection>;

// {"title": <notice>} and a newline; invalid UTF-8 is replaced, not refused.
std::string titleMessage(const std::string& notice) {
  return nlohmann::json{{"title", notice}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Takes the window's events one by one and queues each on the connection,
// which never waits. A connection that has ended closes the subscription,
// so that no dispatch waits for it.
void forward(const Connection& conn, const adm::SubscriptionRef& sub) {
  sub->Receive([conn, weak = std::weak_ptr<adm::Subscription>(sub)](adm::clientEvent e) {
    const adm::SubscriptionRef sub = weak.lock();
    if (!sub) return;
    if (!conn->Send(titleMessage(e.Message))) {
      sub->Close();
      return;
    }
    forward(conn, sub);
  });
}

// The page sends its window ID as `session` (its `cookie` is not read) and
// then only listens. The subscription ends with the connection, unless a
// newer page of the same window has taken the window over.
void serveWebSocket(net::ResponseWriter& w, net::Request& r) {
  const auto& values = r.Query().All("session");
  const std::string session = values.empty() ? std::string() : values.front();
  net::websocket::Options opts;  // same origin only; 1024-byte buffers
  opts.read_buffer_size = 1024;
  opts.write_buffer_size = 1024;
  const Connection conn = net::websocket::Upgrade(w, r, std::move(opts));
  if (!conn) return;
  const adm::SubscriptionRef sub = adm::SubscribeEvent(session);
  conn->OnClose([session, sub](const ozk::Err&) { adm::UnsubscribeEvent(session, sub); });
  forward(conn, sub);
}

}  // namespace

void handleWebSocket() { net::DefaultRouter().Handle("/ws", serveWebSocket); }

}  // namespace zelno
