/*
 * Declares GET /api/version, whose handler replies 200 with the Version() string as its data.
 * AnswersAtOnce is set on the API before its handlers are attached.
 */
#include "zelno/api_version.h"

#include "vusk/api/api.h"
#include "vusk/handler/handler.h"
#include "vusk/vusk.h"
#include "zelno/version.h"

namespace zelno {

void initVersionAPI() {
  vusk::Register(vusk::api::New("/api/version")
                     .AnswersAtOnce()
                     .WithHandlers(vusk::handler::GET().WithActions(
                         [](vusk::arg::Args&, net::ResponseWriter&, net::Request&) -> vusk::Result {
                           return vusk::Reply(200).WithData(Version());
                         })),
                 net::DefaultRouter());
}

}  // namespace zelno
