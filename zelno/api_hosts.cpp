/*
 * Serves GET /api/hosts by mapping the guest cookie to its signed-in login, then replying with the
 * configured hosts and a new drawer token made for that login. A missing or unissued cookie, or a
 * sign-in without a token, is answered with 401.
 */
#include "zelno/api_hosts.h"

#include <nlohmann/json.hpp>

#include "ozk/ozk.h"
#include "vusk/api/api.h"
#include "vusk/handler/handler.h"
#include "vusk/vusk.h"
#include "zelno/conf.h"
#include "zelno/control.h"
#include "zelno/filemgr.h"
#include "zelno/guest.h"

namespace zelno {

vusk::Result handleHostsGet(vusk::arg::Args&, net::ResponseWriter&, net::Request& r) {
  // A value we did not issue counts as none, whatever the jar holds for it.
  const auto guest = issuedGuestId(r);
  if (!guest) {
    ozk::Log("[%s] /api/hosts: failed to get cookie 'zelno_guest_id'", r.RemoteAddr());
    return vusk::Reply(401);
  }
  const auto [signin, err] = getCookie(*guest, "");
  if (signin.Token.empty()) {
    ozk::Log("[%s] /api/hosts: failed to get token: %v", r.RemoteAddr(), err);
    return vusk::Reply(401);
  }
  nlohmann::ordered_json hosts;  // null when none are configured
  for (const HostEntry& h : Config().Hosts)
    hosts.push_back(nlohmann::ordered_json{{"name", h.name}, {"addr", h.addr}, {"desc", h.desc}});
  // This line is reached only after both checks pass, so a refused request creates no drawer.
  return vusk::Reply(200).WithData(
      nlohmann::ordered_json{{"hosts", std::move(hosts)}, {"token", newDrawer(signin.Login)}});
}

void initHostsAPI() {
  vusk::Register(vusk::api::New("/api/hosts")
                     .WithHandlers(vusk::handler::GET().WithHelp("获取主机列表").WithActions(handleHostsGet)),
                 net::DefaultRouter());
}

}  // namespace zelno
