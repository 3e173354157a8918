// The terminal page with its script, styles and the browser terminal
// library, built into the program and served beside each other, so that
// every address in the page is relative.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "net/request.h"
#include "net/response_writer.h"

namespace ttyd {

class WebFiles {
 public:
  WebFiles();

  // GET and HEAD of "/" (the page) and of the files beside it, with ETag
  // revalidation and gzip when the browser accepts it; 404 for other paths.
  void Serve(net::ResponseWriter& w, net::Request& r) const;

 private:
  struct File {
    std::string_view data;
    std::string gzip;  // empty when compression does not pay
    std::string type;
    std::string etag;
  };
  std::map<std::string_view, File, std::less<>> files_;
};

}  // namespace ttyd
