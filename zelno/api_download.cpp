/*
 * Serves uploaded files to the client machines they are meant for. Each drawer is a store
 * directory named by its token, holding index.json (read by drawer::Unmarshal) and the file it
 * names. handleList lists a client's drawers, and handleDownload checks the requesting address
 * against the record, streams the file and hard-links the drawer into a dated session-log tree
 * through logDownload. initDownloadAPIs mounts these routes on the main router when both ports
 * match; otherwise it runs a server on the download port and leaves a redirect on the main router.
 */
#include "zelno/api_download.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "audit/trail.h"
#include "net/file_reader.h"
#include "net/server.h"
#include "net/url.h"
#include "ozk/ozk.h"
#include "safefs/safefs.h"
#include "vusk/api/api.h"
#include "vusk/arg/args.h"
#include "vusk/handler/handler.h"
#include "vusk/param/param.h"
#include "vusk/vusk.h"
#include "zelno/conf.h"
#include "zelno/home.h"
#include "zelno/metrics.h"
#include "zelno/utils.h"

namespace zelno {
namespace {

using safefs::UniqueFd;

// Accepts only a literal IPv4 or IPv6 address; a host name fails both parses.
bool isIP(std::string_view host) {
  const std::string h(host);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string downloadBase() {
  const config& c = Config();
  if (c.HttpPort == 80) return ozk::Sprintf("http://%s", c.Bind);
  return ozk::Sprintf("http://%s:%d", c.Bind, c.HttpPort);
}

// The whole of a small file opened below the store; nothing when it is
// missing (ENOENT, or an unclean path that no drawer can have).
std::optional<std::string> readBeneath(const std::string& root, const std::string& rel) {
  const UniqueFd fd = safefs::OpenBeneath(root, rel, O_RDONLY);
  if (!fd) {
    // EINVAL counts as missing, so such paths are treated like absent files; every other open
    // failure throws.
    if (errno == ENOENT || errno == EINVAL) return std::nullopt;
    throw ozk::SysError(errno, "open " + joinPath(root, rel));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read cut short by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ozk::SysError(errno, "read " + joinPath(root, rel));
    if (n == 0) return text;
    text.append(buf, std::size_t(n));
  }
}

struct listing {
  std::string token;
  std::string name;
  std::string time;
};

// The drawers of the store meant for `client` whose file is present.
std::vector<listing> drawersFor(const std::string& client) {
  const std::string& store = Config().Upload->Store;
  const UniqueFd dir(::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw ozk::SysError(errno, "open " + store);
  std::vector<listing> found;
  for (const std::string& t : safefs::ListDir(dir.get(), store)) {
    struct stat st{};
    // Skips the "queue" entry, anything not a directory, and symlinks, since fstatat does not
    // follow them.
    if (t == "queue" || ::fstatat(dir.get(), t.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      continue;
    // A drawer that cannot be read is not offered.
    std::optional<drawer> d;
    // A read or parse failure hides that drawer instead of failing the whole listing.
    try {
      if (const auto text = readBeneath(store, t + "/index.json")) d = drawer::Unmarshal(*text);
    } catch (const std::exception&) {
      continue;
    }
    // Keeps only drawers whose Addr equals the client exactly and that name a file.
    if (!d || d->Addr != client || d->Name.empty()) continue;
    // O_PATH only checks that the file exists and is not a directory; nothing is read.
    const UniqueFd file = safefs::OpenBeneath(store, t + "/" + d->Name, O_PATH);
    if (!file || ::fstat(file.get(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    found.push_back({t, d->Name, d->Time.DateTime()});
  }
  // Newest first by the time text, compared as strings; stable_sort keeps directory order for
  // equal times.
  std::stable_sort(found.begin(), found.end(), [](const listing& a, const listing& b) { return a.time > b.time; });
  return found;
}

// A path element of the session-log tree: a configured host name.
void checkElement(const std::string& name) {
  // Each name must form exactly one path element of the date/host/token target.
  ozk::Assert(!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos,
              "invalid host name %q for the download record", name);
}

}  // namespace

// Only the request path is appended to the base; the query string is not carried over.
void redirect(net::ResponseWriter& w, net::Request& r) {
  const std::string target = downloadBase() + r.Path();
  w.Header().Set("Location", target);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(302);
  w.Write(ozk::Sprintf(
      "Redirecting... if you are using CURL, always add '-L' to let it follow redirection automatically, "
      "such as:\n\n    curl -L %s\n\n",
      target));
}

vusk::Result handleList(vusk::arg::Args&, net::ResponseWriter& w, net::Request& r) {
  // A Host header whose host part is a name rather than an IP literal is redirected to the
  // configured base. A request with no Host, or an IP host, is served here.
  if (const std::string_view host = r.Header().Get("Host"); !host.empty() && !isIP(net::HostPart(host))) {
    redirect(w, r);
    return nullptr;
  }
  const std::vector<listing> files = drawersFor(r.RemoteHost());
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  if (files.empty()) {
    w.Write("no file available for download\n");
    return nullptr;
  }
  // "1 file" in the singular, otherwise the count with "files".
  std::string text = files.size() == 1 ? std::string("1 file available for download:\n\n")
                                       : ozk::Sprintf("%d files available for download:\n\n", files.size());
  for (const listing& f : files) text += ozk::Sprintf("%s => %s (%s)\n", downloadUrl(f.token), f.name, f.time);
  // The example commands use the newest file.
  const std::string url = downloadUrl(files.front().token);
  text += ozk::Sprintf("\nTo download '%s', for example, use either:\n\n", files.front().name);
  text += ozk::Sprintf("    %s\nor\n", "curl -OJ " + url);
  text += ozk::Sprintf("    %s\n", "wget --content-disposition " + url);
  w.Write(text);
  return nullptr;
}

vusk::Result handleDownload(vusk::arg::Args& a, net::ResponseWriter& w, net::Request& r) {
  const std::string token = vusk::arg::Get<std::string>(a, "token");
  const std::string& store = Config().Upload->Store;
  // A token containing '/' is handled like a missing drawer; either case gets a 404 and an audit
  // record.
  const auto text = token.find('/') == std::string::npos ? readBeneath(store, token + "/index.json") : std::nullopt;
  const std::string client = r.RemoteHost();
  if (!text) {
    audit::Record("download.refused", {{"client", client}, {"reason", "file download invalid"}});
    return vusk::RawReply(404).WithHelp("file download invalid");
  }
  drawer d = drawer::Unmarshal(*text);
  // The record names its own token for the download record.
  d.UUID = token;

  // An empty client address never matches, even if the record's Addr is empty.
  if (client.empty() || client != d.Addr) {
    ozk::Log("file download prohibited: client from '%s' cannot access file for '%s'", client, d.Addr);
    audit::Record("download.refused", {{"client", client},
                                       {"login", d.Oper},
                                       {"host", d.Host},
                                       {"file", d.Name},
                                       {"reason", "file download prohibited"}});
    return vusk::RawReply(403).WithHelp("file download prohibited");
  }

  const std::string path = joinPath(joinPath(store, token), d.Name);
  UniqueFd fd = safefs::OpenBeneath(store, token + "/" + d.Name, O_RDONLY);
  if (!fd) throw ozk::SysError(errno, "open " + path);
  struct stat st{};
  ozk::Sys(::fstat(fd.get(), &st), "stat " + path);
  // A directory under the file's name is raised as EISDIR.
  if (S_ISDIR(st.st_mode)) throw ozk::SysError(EISDIR, "read " + path);

  // Runs before any header is written, so a failure here throws before the client receives
  // anything.
  logDownload(d);
  audit::Record("download.served", {{"client", client},
                                    {"login", d.Oper},
                                    {"host", d.Host},
                                    {"file", d.Name},
                                    {"size", std::int64_t(st.st_size)}});

  std::string name = d.Name;
  // CR and LF become spaces, so the name stays on one header line.
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=" + name);
  w.Header().Set("Content-Length", std::to_string(st.st_size));
  w.WriteHeader(200);
  // The descriptor's ownership moves to the reader, which the response then copies out.
  net::FileReader body(fd.release(), path);
  w.Copy(body);
  return nullptr;
}

// Links the drawer into <Logging.Path>/sessions/YYYY/MM/DD/<host>/<token>, using the local date.
void logDownload(const drawer& d) {
  const config& c = Config();
  checkElement(d.Host);
  checkElement(d.UUID);
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  ::localtime_r(&now, &today);
  char date[16];
  std::strftime(date, sizeof date, "%Y/%m/%d", &today);
  const std::string sessions = joinPath(c.Logging.Path, "sessions");
  const std::string rel = std::string(date) + "/" + d.Host + "/" + d.UUID;
  const std::string target = joinPath(sessions, rel);

  // The session-log tree belongs to the service user, who records the
  // day's sessions into the directories made here too.
  const bool root = ::geteuid() == 0;
  // The directories are 0750 with group c.gid. As root they are owned by c.uid; otherwise uid -1
  // leaves the owner unchanged.
  const UniqueFd to = safefs::MakeDirsBeneath(sessions, rel, 0750, root ? c.uid : uid_t(-1), c.gid);
  if (!to) throw ozk::SysError(errno, "mkdir " + target);

  const std::string source = joinPath(c.Upload->Store, d.UUID);
  const UniqueFd from = safefs::OpenBeneath(c.Upload->Store, d.UUID, O_RDONLY | O_DIRECTORY);
  if (!from) throw ozk::SysError(errno, "open " + source);
  // Hard-links every drawer entry except dot-names.
  for (const std::string& e : safefs::ListDir(from.get(), source)) {
    if (e.starts_with(".")) continue;  // a record being written
    int rc;
    // Retries a link cut short by a signal.
    do rc = ::linkat(from.get(), e.c_str(), to.get(), e.c_str(), 0);
    while (rc != 0 && errno == EINTR);
    // The drawer's record is replaced whole on every upload: a later
    // download of the day links the record as it is now.
    if (rc != 0 && errno == EEXIST && e == "index.json") {
      // Links the current record to ".index.json", then renames it over the old link, so the day's
      // copy is replaced in one step. A leftover temporary name is removed first.
      const std::string fresh = "." + e;
      (void)::unlinkat(to.get(), fresh.c_str(), 0);
      rc = ::linkat(from.get(), e.c_str(), to.get(), fresh.c_str(), 0);
      if (rc == 0) rc = ::renameat(to.get(), fresh.c_str(), to.get(), e.c_str());
    }
    // Other entries that already exist are kept: the day's tree already links them.
    if (rc != 0 && errno != EEXIST)
      throw ozk::SysError(errno, ozk::Sprintf("link %s %s", joinPath(source, e), joinPath(target, e)));
  }
}

// The listing is served at "/download/" and "/download", each file at "/download/{token}".
void registerDownloadAPIs(net::Router& router) {
  vusk::Register(
      vusk::api::New("/download/?").WithHandlers(vusk::handler::GET().WithHelp("列出当前可下载的文件").WithActions(handleList)),
      router);
  vusk::Register(vusk::api::New("/download/{token}")
                     .WithHandlers(vusk::handler::GET(vusk::param::New<std::string>("token").WithHelp("文件上传时的令牌"))
                                       .WithHelp("下载文件")
                                       .WithActions(handleDownload)),
                 router);
}

void initDownloadAPIs() {
  const config& c = Config();
  // One port for both: the web service hands out the files itself, since a
  // redirect would send the client back to it.
  if (c.HttpPort == c.Port) return registerDownloadAPIs(net::DefaultRouter());
  // The main router gets only the listing path, which redirects to the download port.
  vusk::Register(vusk::api::New("/download/?")
                     .WithHandlers(vusk::handler::GET().WithActions(
                         [](vusk::arg::Args&, net::ResponseWriter& w, net::Request& r) -> vusk::Result {
                           redirect(w, r);
                           return nullptr;
                         })),
                 net::DefaultRouter());

  // A router and server of their own on HttpPort, with request metrics labelled "download", a
  // 1-second read timeout and a 60-second write timeout.
  auto router = std::make_shared<net::Router>();
  registerDownloadAPIs(*router);
  net::ServerOptions opts;
  opts.addr = ozk::Sprintf(":%d", c.HttpPort);
  opts.handler =
      withRequestMetrics([router](net::ResponseWriter& w, net::Request& r) { router->ServeHTTP(w, r); }, "download");
  opts.read_timeout = std::chrono::seconds(1);
  opts.write_timeout = std::chrono::seconds(60);
  auto server = std::make_shared<net::Server>(std::move(opts));
  // Listening here, before the web port opens, lets a taken port end the
  // greeter at start-up.
  if (const ozk::Err err = server->Listen()) exit(1, "%v", err);
  std::thread([server] {
    const ozk::Err err = server->Serve();
    exit(1, "%v", err);
  }).detach();
}

}  // namespace zelno
