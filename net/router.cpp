/*
 * Turns route patterns into segment lists, rejects a new pattern whose path set equals or overlaps
 * a registered one, and files each in a tree of Nodes with literal, single-wildcard and
 * multi-wildcard children. Tree::patterns owns every Pattern, and nodes point into it. ServeHTTP
 * cleans the escaped path and looks it up depth first with MatchPath. It redirects a subtree asked
 * for without its final slash, or an unclean path, and otherwise stores wildcard values on the
 * request and calls the handler. Match and AtOnce run the same lookup without serving.
 */
#include "net/router.h"

#include <algorithm>
#include <map>
#include <vector>

#include "net/url.h"
#include "ozk/assert.h"

namespace net {

namespace {

// A literal has wild and multi false, "{name}" sets wild, and "{name...}" sets both; a pattern's
// final slash is an unnamed wild multi segment with empty s, which MatchPath reads as giving no
// value.
struct Segment {
  std::string s;  // literal (unescaped), wildcard name, or "/" for {$}
  bool wild = false;
  bool multi = false;
};

// text names the pattern in conflict errors and in Match; at_once is set only through
// HandleAtOnce.
struct Pattern {
  std::string text;
  std::vector<Segment> segs;
  Handler handler;
  bool at_once = false;
};

// When PathUnescape yields no value the segment is kept as written.
std::string Unescaped(std::string_view s) {
  auto u = PathUnescape(s);
  return u ? std::move(*u) : std::string(s);
}

// Letters, '_' and bytes from 0x80 up are allowed anywhere, digits only after the first byte: "x1"
// passes, "1x" and "a-b" do not.
bool ValidWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = name[i];
    const bool ok = c == '_' || c >= 0x80 || std::isalpha(c) || (i > 0 && std::isdigit(c));
    if (!ok) return false;
  }
  return true;
}

// Each turn drops the leading '/' and takes the text up to the next one. "/files/{name}/meta"
// gives literal "files", wildcard "name", literal "meta"; "/tty/" gives "tty" and then the subtree
// segment; "/" gives only the subtree segment. The result therefore always has at least one
// segment.
std::vector<Segment> ParsePattern(std::string_view pattern) {
  const auto bad = [&](std::string_view why) {
    ozk::Raise(ozk::Sprintf("net: parsing %q: %s", pattern, why));
  };
  if (pattern.empty() || pattern.front() != '/') bad("path must begin with '/'");
  std::vector<Segment> segs;
  std::vector<std::string_view> names;
  std::string_view rest = pattern;
  while (!rest.empty()) {
    rest.remove_prefix(1);
    if (rest.empty()) {
      segs.push_back({"", true, true});  // a final slash: the subtree
      break;
    }
    const std::size_t i = std::min(rest.find('/'), rest.size());
    const std::string_view seg = rest.substr(0, i);
    rest.remove_prefix(i);
    const std::size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      segs.push_back({Unescaped(seg)});
      continue;
    }
    if (brace != 0) bad("bad wildcard segment (must start with '{')");
    if (seg.back() != '}') bad("bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) bad("{$} not at end");
      // Stored as the literal "/", the form FirstSegment gives a path's final slash, so "/x/{$}"
      // matches "/x/" only.
      segs.push_back({"/"});
      break;
    }
    const bool multi = name.ends_with("...");
    // "{...}" leaves an empty name here and is rejected below.
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) bad("{...} wildcard not at end");
    if (name.empty()) bad("empty wildcard");
    if (!ValidWildcardName(name)) bad(ozk::Sprintf("bad wildcard name %q", name));
    if (std::find(names.begin(), names.end(), name) != names.end())
      bad(ozk::Sprintf("duplicate wildcard name %q", name));
    names.push_back(name);
    segs.push_back({std::string(name), true, multi});
  }
  return segs;
}

// How the set of paths the first pattern matches relates to the second's: equal, a superset, a
// subset, partly shared, or nothing shared.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kOverlaps, kDisjoint };

Rel Inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// Folds one segment's relation into the relation so far. Generality in opposite directions gives
// kOverlaps: for "/{x}/b" against "/a/{y}", "{x}" against "a" is kMoreGeneral and "b" against
// "{y}" is kMoreSpecific, so both match "/a/b" and neither contains the other.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    default:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
}

// A multi segment covers any rest of the path, so it is tested first; two wildcards of one kind
// cover the same paths whatever their names.
Rel CompareSegments(const Segment& a, const Segment& b) {
  if (a.multi && b.multi) return Rel::kEquivalent;
  if (a.multi) return Rel::kMoreGeneral;
  if (b.multi) return Rel::kMoreSpecific;
  if (a.wild && b.wild) return Rel::kEquivalent;
  if (a.wild) return b.s == "/" ? Rel::kDisjoint : Rel::kMoreGeneral;  // {x} never takes a final slash
  if (b.wild) return a.s == "/" ? Rel::kDisjoint : Rel::kMoreSpecific;
  return a.s == b.s ? Rel::kEquivalent : Rel::kDisjoint;
}

// How the sets of paths two patterns match relate.
Rel ComparePaths(const std::vector<Segment>& p1, const std::vector<Segment>& p2) {
  const bool multi1 = p1.back().multi, multi2 = p2.back().multi;
  // Without a trailing multi segment a pattern matches only paths with exactly its own segment
  // count.
  if (p1.size() != p2.size() && !multi1 && !multi2) return Rel::kDisjoint;
  Rel rel = Rel::kEquivalent;
  std::size_t i = 0;
  for (; i < p1.size() && i < p2.size(); ++i) {
    rel = Combine(rel, CompareSegments(p1[i], p2[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (i == p1.size() && i == p2.size()) return rel;
  // "/a/" against "/a/b/c": "a" is equal, the subtree segment against "b" is kMoreGeneral, and the
  // leftover "c" keeps kMoreGeneral.
  if (p1.size() < p2.size() && multi1) return Combine(rel, Rel::kMoreGeneral);
  if (p2.size() < p1.size() && multi2) return Combine(rel, Rel::kMoreSpecific);
  // Reached when only the longer pattern ends in multi: "/a/b" and "/a/b/" share no path.
  return Rel::kDisjoint;
}

// One node per distinct segment prefix; pattern is set where a pattern's last segment ends and
// stays null on nodes that only lead further.
struct Node {
  const Pattern* pattern = nullptr;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;  // "/" is {$}
  std::unique_ptr<Node> wild;
  std::unique_ptr<Node> multi;
};

// The first segment of an escaped path and the rest; "/" alone is the
// final-slash segment. `scratch` holds the segment when it had escapes.
std::pair<std::string_view, std::string_view> FirstSegment(std::string_view path, std::string& scratch) {
  // Only a lone final slash is left here: "/tty/" yields "tty" with rest "/", then "/" with an
  // empty rest.
  if (path == "/") return {"/", {}};
  path.remove_prefix(1);
  const std::size_t i = std::min(path.find('/'), path.size());
  std::string_view seg = path.substr(0, i);
  if (seg.find('%') != std::string_view::npos) {
    scratch = Unescaped(seg);
    seg = scratch;
  }
  return {seg, path.substr(i)};
}

// Literals before single wildcards before the multi wildcard: by the
// registration checks that order is the order of specificity.
const Pattern* MatchPath(const Node* n, std::string_view path, std::vector<std::string>& values) {
  if (n == nullptr) return nullptr;
  if (path.empty()) return n->pattern;
  std::string scratch;
  auto [seg, rest] = FirstSegment(path, scratch);
  // Values pushed by a branch that failed are dropped before the next kind of child is tried.
  const std::size_t mark = values.size();
  if (auto it = n->literals.find(seg); it != n->literals.end()) {
    if (const Pattern* p = MatchPath(it->second.get(), rest, values)) return p;
    values.resize(mark);
  }
  // A single wildcard never takes the final slash, as CompareSegments assumes when judging
  // conflicts.
  if (n->wild && seg != "/") {
    values.emplace_back(seg);
    if (const Pattern* p = MatchPath(n->wild.get(), rest, values)) return p;
    values.resize(mark);
  }
  if (n->multi) {
    // The value is the whole rest without its leading slash, unescaped: "/static/css/site.css"
    // gives "css/site.css", "/static/" gives "". The unnamed subtree segment gives none.
    if (!n->multi->pattern->segs.back().s.empty()) values.push_back(Unescaped(path.substr(1)));
    return n->multi->pattern;
  }
  return nullptr;
}

// Whether CleanPath would leave `p` as it is, without building its clean
// form: no empty segment but a last one after a final slash, no "." or "..".
bool IsClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  // "/a/" is clean, its empty segment being last; "/a//b" is not; "/" is.
  for (std::size_t at = 1;;) {
    const std::size_t end = std::min(p.find('/', at), p.size());
    const std::string_view seg = p.substr(at, end - at);
    if (seg == "." || seg == ".." || (seg.empty() && end != p.size())) return false;
    if (end == p.size()) return true;
    at = end + 1;
  }
}

// Whether the pattern matched all of the path, not a subtree below it.
bool ExactMatch(const Pattern* p, std::string_view path) {
  if (p == nullptr) return false;
  if (!p->segs.back().multi) return true;
  if (!path.empty() && path.back() != '/') return false;
  // "/tty/" has two slashes against the two segments of "/tty/", so it is exact; "/a/b/c/" under
  // "/a/b/" has four against three.
  return p->segs.size() == static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

// unique_ptr keeps each Pattern at a fixed address as the vector grows, since nodes point at it.
struct Router::Tree {
  std::vector<std::unique_ptr<Pattern>> patterns;
  Node root;

  const Pattern* Find(std::string_view path, std::vector<std::string>& values) const {
    return MatchPath(&root, path, values);
  }
  // Whether `path`, served by `p`, names a subtree without its final slash:
  // answered by a redirect to the subtree.
  bool ToSubtree(const Pattern* p, const std::string& path) const {
    // "/tty" served by "/" is not exact, and "/tty/" finds "/tty/" exactly, so it redirects;
    // "/files/" is taken only by "/" as part of its subtree, so "/files" does not.
    if (ExactMatch(p, path) || path.ends_with('/')) return false;
    std::vector<std::string> ignored;
    const std::string slashed = path + "/";
    return ExactMatch(Find(slashed, ignored), slashed);
  }
};

Router::Router() : tree_(std::make_unique<Tree>()) {}
Router::~Router() = default;

void Router::Handle(std::string_view pattern, Handler handler) { Add(pattern, std::move(handler), false); }

void Router::HandleAtOnce(std::string_view pattern, Handler handler) { Add(pattern, std::move(handler), true); }

void Router::Add(std::string_view pattern, Handler handler, bool at_once) {
  ozk::Assert(static_cast<bool>(handler), "net: nil handler");
  auto p = std::make_unique<Pattern>(
      Pattern{std::string(pattern), ParsePattern(pattern), std::move(handler), at_once});
  // Only equal or overlapping path sets conflict, so one pattern may contain another and the more
  // specific wins at lookup.
  for (const auto& q : tree_->patterns) {
    const Rel rel = ComparePaths(p->segs, q->segs);
    if (rel == Rel::kEquivalent || rel == Rel::kOverlaps)
      ozk::Raise(ozk::Sprintf("net: pattern %q conflicts with pattern %q", pattern, q->text));
  }
  Node* n = &tree_->root;
  for (const Segment& s : p->segs) {
    std::unique_ptr<Node>* next;
    if (s.multi) next = &n->multi;
    else if (s.wild) next = &n->wild;
    else next = &n->literals[s.s];
    if (!*next) *next = std::make_unique<Node>();
    n = next->get();
  }
  // Two patterns reaching one node would compare kEquivalent, so the check above keeps every node
  // to one pattern.
  n->pattern = p.get();
  tree_->patterns.push_back(std::move(p));
}

std::string Router::Match(std::string_view path) const {
  std::vector<std::string> values;
  const std::string clean = CleanPath(path);
  // A path CleanPath would change is redirected when served, so it has no pattern here.
  if (clean != path) return {};
  const Pattern* p = tree_->Find(clean, values);
  return p ? p->text : std::string();
}

bool Router::AtOnce(const Request& r) const {
  const std::string& path = r.RawPath();
  if (!IsClean(path)) return false;
  std::vector<std::string> values;
  const Pattern* p = tree_->Find(path, values);
  // A path that ToSubtree would redirect does not count.
  return p && p->at_once && !tree_->ToSubtree(p, path);
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  const std::string& escaped = r.RawPath();
  std::vector<std::string> values;
  const Pattern* p = nullptr;
  if (r.Method() == "CONNECT" && r.RawPath().empty()) {
    NotFound(w, r);
    return;
  }
  // CleanPath never returns "", so an empty cleaned marks a path that was clean already and spares
  // the copy.
  const std::string cleaned = IsClean(escaped) ? std::string() : CleanPath(escaped);
  const std::string& path = cleaned.empty() ? escaped : cleaned;
  const auto with_query = [&](std::string u) {
    if (!r.RawQuery().empty()) u += "?" + r.RawQuery();
    return u;
  };
  p = tree_->Find(path, values);
  // Lookup uses the clean path, so "/tty/." (clean form "/tty") goes to "/tty/" in one redirect.
  if (tree_->ToSubtree(p, path)) {
    Redirect(w, r, with_query(path + "/"), 301);
    return;
  }
  if (path != escaped) {
    Redirect(w, r, with_query(path), 301);
    return;
  }
  if (p == nullptr) {
    NotFound(w, r);
    return;
  }
  // values holds one entry per named wildcard in segment order; the unnamed subtree segment takes
  // none, hence the empty-name check.
  std::size_t i = 0;
  for (const Segment& s : p->segs)
    if (s.wild && !s.s.empty() && i < values.size()) r.SetPathValue(s.s, std::move(values[i++]));
  p->handler(w, r);
}

Router& DefaultRouter() {
  static Router router;
  return router;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  // Lexical clean as for file paths: the segments that remain after dropping
  // empty and "." segments and resolving "..", never above the root.
  std::vector<std::string_view> segs;
  std::string_view rest(in);
  while (!rest.empty()) {
    rest.remove_prefix(1);
    const std::size_t i = std::min(rest.find('/'), rest.size());
    const std::string_view seg = rest.substr(0, i);
    rest.remove_prefix(i);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." at the root is dropped: "/../a" gives "/a".
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  for (auto s : segs) {
    out += '/';
    out += s;
  }
  if (out.empty()) out = "/";
  // The clean form keeps a final slash, but not the one after "." or "..".
  if (in.back() == '/' && out != "/") out += '/';
  return out;
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.Header();
  // A length set earlier would not fit this body.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code) {
  Headers& h = w.Header();
  const bool had_type = h.Has("Content-Type");
  h.Set("Location", std::string(url));
  if (!had_type && (r.Method() == "GET" || r.Method() == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  // HEAD gets the type but no body; the link text is the status phrase, "Moved Permanently" for
  // 301.
  if (!had_type && r.Method() == "GET")
    w.Write(ozk::Sprintf("<a href=\"%s\">%s</a>.\n\n", HtmlEscape(url), StatusText(code)));
}

}  // namespace net
