// The route "/": the home page with the guest identity, the page's
// heartbeat, and static files from the web root and the built-in resources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/request.h"
#include "net/response_writer.h"
#include "safefs/safefs.h"
#include "zelno/guest.h"

namespace zelno {

// The content type of a file by its extension.
std::string getContentType(std::string_view path);

enum class Source { Disk, BuiltIn };

// A static file: built-in bytes, or an open file on disk with its size.
struct StaticData {
  std::string_view bytes;
  safefs::UniqueFd fd;
  std::int64_t size = 0;
  std::string contentType;
};

// The file at `path` ("<webroot>/x" on disk, "resources/x" built in);
// nothing when it does not exist (or, on disk, lies outside the web root).
// Other failures, a directory among them, raise.
std::optional<StaticData> getData(Source source, const std::string& path);

// "http://<bind>[:<http_port>]/download/<token>"; the port is left out when it is 80.
std::string downloadUrl(std::string_view token);

// The handler of "/". The page gets only issued guest ids; any other value
// counts as no cookie.
void serveHome(net::ResponseWriter& w, net::Request& r, const std::string& page);

// Reads the built-in page and registers the handler at "/".
void handleHomePage();

// A plain-text answer: the message and a newline.
void httpError(net::ResponseWriter& w, std::string_view message, int status);

}  // namespace zelno
