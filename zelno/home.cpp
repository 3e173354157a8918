/*
 * Serves the web root: "/" is the home page, any other path a static file. A GET of "/" reuses the
 * browser's verified guest id or mints one, sets it as a cookie and fills the page template with
 * it and the download commands. A POST of "/" with a verified id asks getCookie to renew that
 * dialog's sign-in. Static files come from the configured web root on disk, falling back to the
 * built-in resources. Any exception while serving ends in a 500 answer.
 */
#include "zelno/home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>

#include "adm/cookie.h"
#include "audit/trail.h"
#include "net/file_reader.h"
#include "net/router.h"
#include "net/url.h"
#include "ozk/ozk.h"
#include "resources/resources.h"
#include "zelno/conf.h"
#include "zelno/control.h"

namespace zelno {
namespace {

// A name is matched literally in the template, and its value is copied in unchanged.
struct Placeholder {
  std::string_view name;
  std::string value;  // already escaped for the page
};

// Fills the template in one pass, so that a filled value is never searched
// for placeholders itself.
std::string FillPage(std::string_view page, std::initializer_list<Placeholder> values) {
  // Each round takes the earliest match of any name at or after `pos`; with the strict `<`, a name
  // listed earlier wins a tie at the same spot. Example: "a SESSION_COOKIE b" with value "X" gives
  // "a X b", and scanning resumes after the name, never inside "X".
  std::string out;
  out.reserve(page.size());
  for (std::size_t pos = 0;;) {
    std::size_t at = std::string_view::npos;
    const Placeholder* hit = nullptr;
    for (const Placeholder& p : values) {
      if (const std::size_t found = page.find(p.name, pos); found < at) {
        at = found;
        hit = &p;
      }
    }
    if (hit == nullptr) {
      out += page.substr(pos);
      return out;
    }
    out += page.substr(pos, at - pos);
    out += hit->value;
    pos = at + hit->name.size();
  }
}

// The disk copy wins over the built-in one. Content-Length comes from the size getData found, and
// a HEAD request gets the headers only.
void ServeStatic(net::ResponseWriter& w, net::Request& r) {
  const config& c = Config();
  auto data = getData(Source::Disk, c.WebRoot + r.Path());
  // An empty file counts as missing.
  if (!data || data->size == 0) data = getData(Source::BuiltIn, "resources" + r.Path());
  if (!data || data->size == 0) return httpError(w, "Not Found", 404);
  w.Header().Set("Content-Type", data->contentType);
  w.Header().Set("Content-Length", std::to_string(data->size));
  w.WriteHeader(200);
  if (r.Method() == "HEAD") return;
  if (data->fd) {
    // The descriptor is released into the reader, which owns it from here on.
    net::FileReader body(data->fd.release(), r.Path());
    w.Copy(body);
  } else {
    w.Write(data->bytes);
  }
}

}  // namespace

// Only the last path segment's extension counts, case-insensitively: "/x.PNG" gives image/png,
// while "/a.b/c" has no dot in "c" and gets application/octet-stream.
std::string getContentType(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "application/javascript; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  return "application/octet-stream";
}

// Nothing means not found. A directory, or a disk error other than ENOENT, throws instead, which
// serveHome turns into a 500.
std::optional<StaticData> getData(Source source, const std::string& path) {
  StaticData d;
  if (source == Source::BuiltIn) {
    switch (resources::Stat(path)) {
      case resources::Kind::None:
        return std::nullopt;
      case resources::Kind::Dir:
        throw ozk::SysError(EISDIR, "read " + path);
      case resources::Kind::File:
        d.bytes = *resources::Read(path);
        d.size = std::int64_t(d.bytes.size());
    }
  } else {
    // The web root belongs to the service user: no link in it is followed.
    const std::string& root = Config().WebRoot;
    if (!path.starts_with(root)) return std::nullopt;
    // The rest of the path after the root is opened beneath the root rather than by its full name.
    d.fd = safefs::OpenBeneath(root, std::string_view(path).substr(root.size()), O_RDONLY);
    if (!d.fd) {
      if (errno == ENOENT) return std::nullopt;
      throw ozk::SysError(errno, "open " + path);
    }
    struct stat st{};
    ozk::Sys(::fstat(d.fd.get(), &st), "stat " + path);
    if (S_ISDIR(st.st_mode)) throw ozk::SysError(EISDIR, "read " + path);
    d.size = st.st_size;
  }
  d.contentType = getContentType(path);
  return d;
}

std::string downloadUrl(std::string_view token) {
  const config& c = Config();
  if (c.HttpPort == 80) return ozk::Sprintf("http://%s/download/%s", c.Bind, token);
  return ozk::Sprintf("http://%s:%d/download/%s", c.Bind, c.HttpPort, token);
}

void httpError(net::ResponseWriter& w, std::string_view message, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(message) + "\n");
}

void serveHome(net::ResponseWriter& w, net::Request& r, const std::string& page) {
  const ozk::Err err = ozk::Catch([&] {
    if (r.Path() != "/") return ServeStatic(w, r);

    // A cookie that does not verify counts as no cookie, so a forged value gets a fresh id on GET.
    const std::optional<std::string> guest = issuedGuestId(r);
    std::string text;
    if (r.Method() == "GET") {
      text = ozk::Sprintf("[%s] GET home, ", r.RemoteAddr());
      // Set-Cookie is added before WriteHeader, because headers cannot change after that call.
      const std::string id = guest ? *guest : newGuestId();
      if (guest) {
        // Logs and the audit trail carry the GuestTag of the id, never the id itself.
        text += ozk::Sprintf("zelno_guest_id=%s\n", adm::GuestTag(id));
      } else {
        net::Cookie set;
        set.name = kGuestCookie;
        set.value = id;
        set.path = "/";
        set.http_only = true;
        set.secure = Config().IsSecure();
        w.Header().Add("Set-Cookie", set.String());
        text += "created zelno_guest_id: " + adm::GuestTag(id) + "\n";
        audit::Record("guest.issued", {{"guest", adm::GuestTag(id)}, {"client", r.RemoteHost()}});
      }
      // Every value is HTML-escaped before filling. downloadUrl("") gives the base URL ending in
      // "/download/".
      const std::string html = FillPage(page, {
          {"SESSION_COOKIE", net::HtmlEscape(id)},
          {"DOWNLOAD_BY_WGET", net::HtmlEscape("wget --content-disposition " + downloadUrl(""))},
          {"DOWNLOAD_BY_CURL", net::HtmlEscape("curl -OJ " + downloadUrl(""))},
      });
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      w.Write(html);
    } else if (r.Method() == "POST") {
      text = ozk::Sprintf("[%s] POST home, ", r.RemoteAddr());
      if (guest) {
        const std::string dialog = r.Query().Get("dialog");
        // Renews the idle time of the terminal's sign-in; the answer does not matter.
        (void)getCookie(*guest, dialog);
        text += ozk::Sprintf("refreshed dialog '%s' for guest '%s'\n", dialog, adm::GuestTag(*guest));
      } else {
        text += "no zelno_guest_id, skipped\n";
      }
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(200);
      w.Write("OK\n");
    } else {
      httpError(w, "method not allowed", 405);
    }
    if (!text.empty()) ozk::Log(text);
  });
  // A failure after headers were already sent still reaches this line.
  if (err) httpError(w, "Internal Server Error", 500);
}

void handleHomePage() {
  // The template is read once, at registration, and a missing resource stops start-up. Each
  // request fills the lambda's own copy of it.
  const auto page = resources::Read("resources/home.html");
  ozk::Assert(page.has_value(), "open resources/home.html: file does not exist");
  net::DefaultRouter().Handle("/", [html = std::string(*page)](net::ResponseWriter& w, net::Request& r) {
    serveHome(w, r, html);
  });
}

}  // namespace zelno
