// Downloads for the target hosts: a plain-HTTP service on `http_port` lists
// the files meant for the calling host and hands out one drawer's file by
// its token, keeping hard links of it with that day's session logs. The web
// service sends download paths there with a redirect, or serves them itself
// when both share a port.
#pragma once

#include "net/request.h"
#include "net/response_writer.h"
#include "net/router.h"
#include "vusk/action.h"
#include "zelno/filemgr.h"

namespace zelno {

// 302 to the same path on the download service, with a hint for curl.
void redirect(net::ResponseWriter& w, net::Request& r);

// GET /download/: the files meant for the calling host, as text.
vusk::Result handleList(vusk::arg::Args& a, net::ResponseWriter& w, net::Request& r);
// GET /download/{token}: the drawer's file, for its own host only.
vusk::Result handleDownload(vusk::arg::Args& a, net::ResponseWriter& w, net::Request& r);

// Hard links of the drawer's files in
// <logging.path>/sessions/YYYY/MM/DD/<host>/<token>, for today.
void logDownload(const drawer& d);

// Registers the download endpoints of the download service on `router`.
void registerDownloadAPIs(net::Router& router);

// When `http_port` is `port`, registers the download endpoints on the web
// service. Otherwise registers the redirect there and starts the download
// service on a thread of its own; when that cannot listen, the process ends
// with status 1.
void initDownloadAPIs();

}  // namespace zelno
