/*
 * Table tests for ReadCookies and Cookie::String, plus a round trip through both. Read adds each
 * string as its own Cookie field and reduces the result to name, value and quoted triples, so
 * cases compare as plain vectors. Each String case starts from a cookie with only a name and
 * value, sets one attribute, and expects exactly that attribute after name=value.
 */
#include "net/cookie.h"

#include <gtest/gtest.h>

#include <tuple>

namespace net {
namespace {

using Triple = std::tuple<std::string, std::string, bool>;  // name, value, quoted

std::vector<Triple> Read(const std::vector<std::string>& lines, std::string_view filter = {}) {
  Headers h;
  for (const auto& l : lines) h.Add("Cookie", l);
  std::vector<Triple> out;
  for (const auto& c : ReadCookies(h, filter)) out.emplace_back(c.name, c.value, c.quoted);
  return out;
}

TEST(NetReadCookies, Table) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<Triple> want;
  };
  // The tab case shows the name trimmed and the value's leading blank kept, while "n=\tv" is
  // dropped because a tab is below 0x20.
  const Case cases[] = {
      {{}, {}},
      {{"a=1; b=2", "a=3"}, {{"a", "1", false}, {"b", "2", false}, {"a", "3", false}}},
      {{"  x=\"quoted\" ;y=\"\"; z=\"; w=\"a b\"  "},
       {{"x", "quoted", true}, {"y", "", true}, {"w", "a b", true}}},
      // A blank before the quote keeps the quote, which no value may hold.
      {{"x= \"v\"; y= v"}, {{"y", " v", false}}},
      {{"a b=1; =2; ok=3; c@d=4; e; ;;"}, {{"ok", "3", false}, {"e", "", false}}},
      {{"a=x\\y; b=x,y; c=\xc3\xa9; d=x\x01; e=a=b"}, {{"b", "x,y", false}, {"e", "a=b", false}}},
      {{"\t n \t= v", "n=\tv"}, {{"n", " v", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.lines), c.want) << ::testing::PrintToString(c.lines);
}

TEST(NetReadCookies, FilterAndFirstOfName) {
  // The filter keeps both same-named cookies in field order, so the first one sent is element 0.
  const std::vector<std::string> lines = {"other=1; zelno_guest_id=first", "zelno_guest_id=second"};
  EXPECT_EQ(Read(lines, "zelno_guest_id"),
            (std::vector<Triple>{{"zelno_guest_id", "first", false}, {"zelno_guest_id", "second", false}}));
  EXPECT_TRUE(Read(lines, "none").empty());
}

TEST(NetCookie, String) {
  using std::chrono::system_clock;
  auto make = [](std::string name, std::string value) {
    Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    return c;
  };
  struct Case {
    Cookie c;
    std::string want;
  };
  std::vector<Case> cases;
  {
    Cookie c = make("zelno_guest_id", "q8NNuyHnFvkJt9kO9J6xGg");
    c.path = "/";
    c.http_only = true;
    cases.push_back({c, "zelno_guest_id=q8NNuyHnFvkJt9kO9J6xGg; Path=/; HttpOnly"});
    c.secure = true;
    // Attributes always follow the fixed order Path, Domain, Expires, Max-Age, HttpOnly, Secure,
    // SameSite.
    cases.push_back({c, "zelno_guest_id=q8NNuyHnFvkJt9kO9J6xGg; Path=/; HttpOnly; Secure"});
  }
  cases.push_back({make("empty", ""), "empty="});
  cases.push_back({make("sp", " z"), "sp=\" z\""});
  cases.push_back({make("comma", "a,z"), "comma=\"a,z\""});
  // The quote, ';', backslash, 0x7f and every byte above 0x7e are removed, leaving abcd.
  cases.push_back({make("bad", "a\"b;c\\d\x7f\xc3\xa9"), "bad=abcd"});
  cases.push_back({make("", "v"), ""});
  // A newline is not a token byte, so the name is invalid and the output is empty.
  cases.push_back({make("a\nb", "v"), ""});
  {
    Cookie c = make("q", "v");
    c.quoted = true;
    cases.push_back({c, "q=\"v\""});
  }
  {
    Cookie c = make("p", "v");
    c.path = "/a;b c";
    // Only ';' is removed from a path; the blank stays and is not quoted.
    cases.push_back({c, "p=v; Path=/ab c"});
  }
  // A rejected domain is left out rather than failing the cookie: ';' is not a host byte, "::1" is
  // not IPv4, "a..b" has an empty label, "-a.b" starts with a dash, and "123" has no letter.
  for (const auto& [domain, attr] : std::vector<std::pair<std::string, std::string>>{
           {".example.com", "; Domain=example.com"},
           {"my-host.example", "; Domain=my-host.example"},
           {"10.0.0.5", "; Domain=10.0.0.5"},
           {"wrong;bad.abc", ""},
           {"::1", ""},
           {"a..b", ""},
           {"-a.b", ""},
           {"123", ""},
       }) {
    Cookie c = make("d", "v");
    c.domain = domain;
    cases.push_back({c, "d=v" + attr});
  }
  {
    Cookie c = make("e", "v");
    c.expires = system_clock::from_time_t(1257894000);
    cases.push_back({c, "e=v; Expires=Tue, 10 Nov 2009 23:00:00 GMT"});
    // 999 ms after -1 s lies 1 ms before the epoch; flooring gives the last second of 1969, not
    // the epoch itself.
    c.expires = system_clock::from_time_t(-1) + std::chrono::milliseconds(999);
    cases.push_back({c, "e=v; Expires=Wed, 31 Dec 1969 23:59:59 GMT"});
  }
  {
    Cookie c = make("m", "v");
    c.max_age = 3600;
    cases.push_back({c, "m=v; Max-Age=3600"});
    c.max_age = -1;
    cases.push_back({c, "m=v; Max-Age=0"});
  }
  for (const auto& [mode, attr] : std::vector<std::pair<Cookie::SameSite, std::string>>{
           {Cookie::SameSite::Default, ""},
           {Cookie::SameSite::Lax, "; SameSite=Lax"},
           {Cookie::SameSite::Strict, "; SameSite=Strict"},
           {Cookie::SameSite::None, "; SameSite=None"},
       }) {
    Cookie c = make("s", "v");
    c.same_site = mode;
    cases.push_back({c, "s=v" + attr});
  }
  for (const auto& c : cases) EXPECT_EQ(c.c.String(), c.want);
}

TEST(NetCookie, ReadBackWhatWasWritten) {
  Cookie c;
  c.name = "n";
  c.value = "a b";
  Headers h;
  // The blank makes String() quote the value; ReadCookies strips the quotes and sets quoted, so
  // writing it again restores them.
  h.Add("Cookie", c.String());
  const auto got = ReadCookies(h);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, "a b");
  EXPECT_EQ(got[0].String(), "n=\"a b\"");
}

}  // namespace
}  // namespace net
