/*
 * Tests routing through ServeHTTP with a recording writer, then AtOnce, pattern conflicts and
 * parse errors, CleanPath and StatusText. Each Named handler writes its own pattern and the
 * wildcard values it read, so a body shows which pattern served a request and what it bound.
 */
#include "net/router.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace net {
namespace {

// Each handler answers its own pattern and the wildcard values it got.
Handler Named(std::string name, std::vector<std::string> wildcards = {}) {
  // name and wildcards are captured by copy, since the handler lives on in the router after Named
  // returns.
  return [name, wildcards](ResponseWriter& w, Request& r) {
    std::string body = name;
    for (const auto& wc : wildcards) body += " " + wc + "=" + std::string(r.PathValue(wc));
    w.Write(body);
  };
}

// These register without conflict: "/download" and "/download/" share no path, "/files/index" is
// more specific than "/files/{name}", "/a/b/c" than "/a/b/", and "/" is more general than all.
struct Fixture {
  Router router;
  Fixture() {
    router.Handle("/", Named("/"));
    router.Handle("/upload", Named("/upload"));
    router.Handle("/tty/", Named("/tty/"));
    router.Handle("/download/", Named("/download/"));
    router.Handle("/download", Named("/download"));
    router.Handle("/a/b/", Named("/a/b/"));
    router.Handle("/a/b/c", Named("/a/b/c"));
    router.Handle("/files/{name}", Named("/files/{name}", {"name"}));
    router.Handle("/files/{name}/meta", Named("/files/{name}/meta", {"name"}));
    router.Handle("/files/index", Named("/files/index"));
    router.Handle("/static/{rest...}", Named("/static/{rest...}", {"rest"}));
    router.Handle("/x/{$}", Named("/x/{$}"));
  }
};

TEST(RouterTest, Table) {
  struct Case {
    std::string method, target;
    int status;
    std::string want;  // body for 200, Location for 301
  };
  // Each case gives the pattern expected to win, or the Location of its 301; "/upload/x" falls to
  // "/" since "/upload" matches that path only.
  const Case cases[] = {
      // exact patterns
      {"GET", "/upload", 200, "/upload"},
      {"POST", "/upload", 200, "/upload"},
      {"GET", "/upload/x", 200, "/"},
      {"GET", "/download", 200, "/download"},
      {"GET", "/download/", 200, "/download/"},
      // subtrees and the longest match
      {"GET", "/tty/", 200, "/tty/"},
      {"GET", "/tty/ws?x=1", 200, "/tty/"},
      {"GET", "/a/b/c", 200, "/a/b/c"},
      {"GET", "/a/b/c/d", 200, "/a/b/"},
      {"GET", "/a/b/x", 200, "/a/b/"},
      {"GET", "/a/b/", 200, "/a/b/"},
      // "/" takes the rest
      {"GET", "/", 200, "/"},
      {"GET", "/nothing/here", 200, "/"},
      {"GET", "/a", 200, "/"},
      // a subtree without its final slash
      {"GET", "/tty", 301, "/tty/"},
      {"GET", "/tty?arg=A&arg=B", 301, "/tty/?arg=A&arg=B"},
      {"GET", "/a/b", 301, "/a/b/"},
      {"GET", "/x", 301, "/x/"},
      // unclean paths
      {"GET", "//upload", 301, "/upload"},
      {"GET", "/a//b/c", 301, "/a/b/c"},
      {"GET", "/./upload", 301, "/upload"},
      {"GET", "/img/../js/index.js", 301, "/js/index.js"},
      {"GET", "/a/b/./c?q=1", 301, "/a/b/c?q=1"},
      {"GET", "/../../upload", 301, "/upload"},
      {"GET", "/tty/.", 301, "/tty/"},
      {"GET", "/tty/./", 301, "/tty/"},
      // wildcards
      {"GET", "/files/report.txt", 200, "/files/{name} name=report.txt"},
      {"GET", "/files/a%20b", 200, "/files/{name} name=a b"},
      {"GET", "/files/index", 200, "/files/index"},
      {"GET", "/files/x/meta", 200, "/files/{name}/meta name=x"},
      {"GET", "/files/", 200, "/"},
      {"GET", "/files/x/y", 200, "/"},
      {"GET", "/static/css/site.css", 200, "/static/{rest...} rest=css/site.css"},
      {"GET", "/static/", 200, "/static/{rest...} rest="},
      {"GET", "/x/", 200, "/x/{$}"},
      {"GET", "/x/y", 200, "/"},
  };
  // One fixture serves every case, since serving does not change the router.
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request r(c.method, c.target);
    RecordingWriter w;
    f.router.ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), c.status);
    // A redirect is checked by its Location and by the HTML body Redirect writes for GET.
    if (c.status == 301) {
      EXPECT_EQ(w.Header().Get("Location"), c.want);
      std::string href = c.want;
      // Each '&' becomes "&amp;", stepping past the five inserted bytes so the new '&' is not
      // replaced again: "/tty/?arg=A&arg=B" becomes "/tty/?arg=A&amp;arg=B".
      for (std::size_t i = 0; (i = href.find('&', i)) != std::string::npos; i += 5) href.replace(i, 1, "&amp;");
      // Redirect writes no body for other methods.
      if (c.method == "GET") {
        EXPECT_EQ(w.Body(), "<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
      }
    } else {
      EXPECT_EQ(w.Body(), c.want);
    }
  }
}

// Without a "/" pattern an unmatched path gets NotFound's plain-text answer.
TEST(RouterTest, NotFoundWithoutRoot) {
  Router router;
  router.Handle("/api/version", Named("v"));
  Request r("GET", "/api/hosts");
  RecordingWriter w;
  router.ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
}

// Only a request its at-once handler serves as it stands counts: not one
// that is redirected first, nor one of another handler.
TEST(RouterTest, AtOnceOnlyForItsOwnHandlersWithoutRedirect) {
  Router router;
  router.HandleAtOnce("/api/version", Named("v"));
  router.HandleAtOnce("/quick/", Named("q"));
  router.Handle("/slow", Named("s"));
  // "/quick", "//api/version" and the ".." path are redirected first; "/api/version/" matches
  // nothing, with no "/" registered; "/slow" was registered with Handle.
  const std::pair<std::string, bool> cases[] = {
      {"/api/version", true},   {"/api/version?x=1", true}, {"/quick/a/b", true},
      {"/quick/", true},        {"//api/version", false},   {"/quick/../api/version", false},
      {"/quick", false},        {"/api/version/", false},   {"/slow", false},
      {"/nothing", false},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(router.AtOnce(Request("GET", target)), want) << target;
}

TEST(RouterTest, RejectsConflictsAndBadPatterns) {
  // Each pair either shares paths with neither containing the other, or matches exactly the same
  // paths, so the second registration raises.
  const std::pair<std::string, std::string> conflicts[] = {
      {"/a/{x}", "/a/{y}"},   {"/{x}/b", "/a/{y}"},   {"/a/", "/a/{rest...}"},
      {"/same", "/same"},     {"/a/{$}", "/a/{$}"},
  };
  for (const auto& [first, second] : conflicts) {
    Router r;
    r.Handle(first, Named("1"));
    EXPECT_ANY_THROW(r.Handle(second, Named("2"))) << first << " vs " << second;
  }
  // In turn: no leading slash (twice), no closing brace, a brace not first, "{...}" not last, an
  // empty name, a repeated name, "{$}" not last.
  for (const char* bad : {"", "api", "/a/{x", "/a/x{y}", "/{a...}/b", "/{}", "/{x}/{x}", "/{$}/a"}) {
    Router r;
    EXPECT_ANY_THROW(r.Handle(bad, Named("1"))) << bad;
  }
  // Each of these contains or is contained by the others, so all three register.
  Router ok;
  EXPECT_NO_THROW(ok.Handle("/a/{x}", Named("1")));
  EXPECT_NO_THROW(ok.Handle("/a/b", Named("2")));
  EXPECT_NO_THROW(ok.Handle("/a/", Named("3")));
}

TEST(RouterTest, CleanPath) {
  // Covers roots, doubled slashes, relative input, "." and ".." in each place, and a final slash
  // kept only when the input ends in one.
  const std::map<std::string, std::string> cases = {
      {"", "/"},           {"/", "/"},         {"//", "/"},        {"/a/b", "/a/b"},     {"/a/b/", "/a/b/"},
      {"a/b", "/a/b"},     {"/a/./b", "/a/b"}, {"/a/../b", "/b"},  {"/../a", "/a"},      {"/a/.", "/a"},
      {"/a/..", "/"},      {"/a/b/..", "/a"},  {"/a/b/../", "/a/"}, {"/a//b//", "/a/b/"}, {"/..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// 299 has no reason phrase and gives "".
TEST(StatusText, ReasonPhrases) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(418), "I'm a teapot");
  EXPECT_EQ(StatusText(511), "Network Authentication Required");
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace

}  // namespace net
