// The route table: path patterns to handlers.
//
// A pattern is a path: "/api/version" matches that path only, a pattern
// ending in "/" ("/tty/") matches its whole subtree, "{name}" matches one
// path segment and "{name...}" the rest of the path (values through
// Request::PathValue), "{$}" after a final slash matches that slash only.
// The most specific pattern wins (for plain patterns: the longest), and "/"
// takes what nothing else takes. Unclean paths (//, /./, /../) are
// redirected (301) to their clean form, and a subtree requested without its
// final slash to the subtree. Methods and hosts play no part.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/request.h"
#include "net/response_writer.h"
#include "net/status.h"

namespace net {

using Handler = std::function<void(ResponseWriter&, Request&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers a handler; an invalid pattern, or one that matches the same
  // paths as a registered one without being more or less specific, raises.
  // The table is filled before serving and only read afterwards.
  void Handle(std::string_view pattern, Handler handler);
  // Registers a handler that answers at once from memory, without waiting
  // for anything (see ServerOptions::at_once).
  void HandleAtOnce(std::string_view pattern, Handler handler);

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  void operator()(ResponseWriter& w, Request& r) const { ServeHTTP(w, r); }

  // The pattern that would serve `path` (an escaped path), or "" when none
  // does or the path would be redirected.
  std::string Match(std::string_view path) const;
  // Whether a handler registered with HandleAtOnce serves `r` as it is,
  // without a redirect.
  bool AtOnce(const Request& r) const;

 private:
  struct Tree;
  void Add(std::string_view pattern, Handler handler, bool at_once);
  std::unique_ptr<Tree> tree_;
};

// The process's route table for the web service.
Router& DefaultRouter();

// The clean form of an escaped path: one slash between segments, no "." or
// ".." segments, a final slash kept ("" gives "/").
std::string CleanPath(std::string_view path);

// Plain-text error answer: "text/plain; charset=utf-8", nosniff, the text
// and a newline.
void Error(ResponseWriter& w, std::string_view text, int status);
// "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// A redirect to `url` with status `code` (a short HTML body for GET).
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);

}  // namespace net
