/*
 * Registers POST /notify, through which an escort sends a message to the browser window its
 * terminal serves. The handler passes cid, tid and msg to NotifyEvent, which delivers it to the
 * subscriber of session tid, if there is one, and always answers 200.
 */
#include "adm/api_notify.h"

#include <string>

#include "adm/event.h"
#include "vusk/api/api.h"
#include "vusk/handler/handler.h"
#include "vusk/param/param.h"
#include "vusk/vusk.h"

namespace adm {
namespace {

using vusk::arg::Get;

vusk::Result handleNotifyPost(vusk::arg::Args& a, net::ResponseWriter&, net::Request&) {
  NotifyEvent(Get<std::string>(a, "cid"), Get<std::string>(a, "tid"), Get<std::string>(a, "msg"));
  return vusk::Reply(200);
}

}  // namespace

void apiNotify(net::Router& router) {
  using vusk::param::New;
  vusk::Register(vusk::api::New("/notify").WithHandlers(
                     vusk::handler::POST(New<std::string>("cid").IsRequired().WithHelp("客户ID（即COOKIE）"),
                                         New<std::string>("tid").IsRequired().WithHelp("会话ID（标识浏览器窗口）"),
                                         New<std::string>("msg").WithHelp("通知信息"))
                         .WithActions(handleNotifyPost)
                         .WithHelp("Escorter发送信息给Greeter（后者转发给客户端）")),
                 router);
}

}  // namespace adm
