/*
 * Table tests of the URL helpers. Each escape case is also unescaped back to its input. ParseQuery
 * is checked for both the pairs it keeps and its error text, and Values through its accessors.
 * Encode's output is parsed again and compared with the original.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace net {
namespace {

using Pairs = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Lists the map's pairs in sorted name order, so whole contents compare in one EXPECT_EQ.
Pairs AsPairs(const Values& v) { return Pairs(v.begin(), v.end()); }

TEST(UrlEscape, QueryAndPath) {
  struct Case {
    std::string in, query, path;
  };
  // The long case holds many reserved and unsafe ASCII characters, a three-byte UTF-8 character
  // and a tab. The path column keeps ":@&=+$", while the query column escapes all of them.
  const Case cases[] = {
      {"", "", ""},
      {"abc-_.~XYZ019", "abc-_.~XYZ019", "abc-_.~XYZ019"},
      {"one two", "one+two", "one%20two"},
      {"10%", "10%25", "10%25"},
      {" ?&=#+%!<>#\"{}|\\^[]`\xe2\x98\xba\t:/@$'()*,;",
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%29%2A%2C%3B",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%3B"},
      {std::string("\0\xff", 2), "%00%FF", "%00%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    // Unescaping each expected output must give back the input, in both modes.
    EXPECT_EQ(QueryUnescape(c.query), c.in);
    EXPECT_EQ(PathUnescape(c.path), c.in);
  }
}

TEST(UrlEscape, Unescape) {
  struct Case {
    std::string in;
    std::optional<std::string> query, path;
  };
  // "a+b%20c" shows the one difference between the modes: '+' is a blank only in a query. The last
  // five cases each have a '%' without two hex digits after it.
  const Case cases[] = {
      {"%41%42c", "ABc", "ABc"},
      {"a+b%20c", "a b c", "a+b c"},
      {"%e2%98%BA", "\xe2\x98\xba", "\xe2\x98\xba"},
      {"%", std::nullopt, std::nullopt},
      {"%4", std::nullopt, std::nullopt},
      {"abc%zz", std::nullopt, std::nullopt},
      {"100%", std::nullopt, std::nullopt},
      {"%%41", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryUnescape(c.in), c.query) << c.in;
    EXPECT_EQ(PathUnescape(c.in), c.path) << c.in;
  }
}

TEST(UrlParseQuery, Table) {
  struct Case {
    std::string query;
    Pairs want;
    std::string err;
  };
  // "&&a&=b&==c&+=+" covers empty pairs, a missing '=', an empty key, a second '=' inside a value
  // and '+' in a key. Expected pairs are in sorted key order: "" before " " before "a".
  const Case cases[] = {
      {"", {}, ""},
      {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}, ""},
      {"b=1&a=2&b=banana&b", {{"a", {"2"}}, {"b", {"1", "banana", ""}}}, ""},
      {"ascii=%3Ckey%3A+0x90%3E", {{"ascii", {"<key: 0x90>"}}}, ""},
      {"&&a&=b&==c&+=+", {{"", {"b", "=c"}}, {" ", {" "}}, {"a", {""}}}, ""},
      {"a=1;b=2", {}, "invalid semicolon separator in query"},
      {"x=1&a;b=2&y=2", {{"x", {"1"}}, {"y", {"2"}}}, "invalid semicolon separator in query"},
      {"a=%zz&b=2", {{"b", {"2"}}}, "invalid URL escape \"%zz\""},
      {"%zz=1&b=%4&c=3", {{"c", {"3"}}}, "invalid URL escape \"%zz\""},
      {"b=1&c=%x", {{"b", {"1"}}}, "invalid URL escape \"%x\""},
      // A semicolon wins over an earlier escape failure.
      {"a=%zz&b;c&d=4", {{"d", {"4"}}}, "invalid semicolon separator in query"},
      {"a=%00%0a", {{"a", {std::string("\0\n", 2)}}}, ""},
      {"bad=%\x01%", {}, "invalid URL escape \"%\\x01%\""},
  };
  for (const auto& c : cases) {
    Values v;
    const ozk::Err err = ParseQuery(c.query, v);
    EXPECT_EQ(AsPairs(v), c.want) << c.query;
    EXPECT_EQ(std::string(err.Text()), c.err) << c.query;
  }
}

TEST(UrlParseQuery, AddsToExistingValues) {
  Values v;
  v.Add("a", "0");
  // ParseQuery appends, so "a" keeps its earlier "0" ahead of the parsed "1".
  ASSERT_FALSE(ParseQuery("a=1&b=2", v));
  EXPECT_EQ(v.All("a"), (std::vector<std::string>{"0", "1"}));
}

TEST(UrlValues, Operations) {
  Values v;
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.Get("x"), "");
  EXPECT_FALSE(v.Has("x"));
  EXPECT_TRUE(v.All("x").empty());

  v.Add("b", "1");
  v.Add("a", "2");
  // A second Add of "b" extends its list instead of adding a name, so size stays 2.
  v.Add("b", "3");
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v.Get("b"), "1");
  EXPECT_EQ(v.All("b"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(AsPairs(v), (Pairs{{"a", {"2"}}, {"b", {"1", "3"}}}));

  v.Set("b", "9");
  EXPECT_EQ(v.All("b"), std::vector<std::string>{"9"});
  v.Del("b");
  EXPECT_FALSE(v.Has("b"));
  // Deleting an absent name changes nothing.
  v.Del("absent");
  EXPECT_EQ(v.size(), 1u);
}

TEST(UrlValues, Encode) {
  Values v;
  EXPECT_EQ(v.Encode(), "");
  v.Add("c", "3");
  v.Add("a", "1");
  v.Add("a", "x y");
  v.Add("k&y", "v=1/2");
  // An empty name with an empty value encodes as "=" and sorts first.
  v.Add("", "");
  v.Add("\xe2\x98\xba", "~");
  EXPECT_EQ(v.Encode(), "=&a=1&a=x+y&c=3&k%26y=v%3D1%2F2&%E2%98%BA=~");

  Values back;
  // Parsing the encoded text must give an equal Values, including the empty name and the UTF-8
  // name.
  ASSERT_FALSE(ParseQuery(v.Encode(), back));
  EXPECT_EQ(back, v);
}

}  // namespace
}  // namespace net

namespace net {
namespace {

TEST(UrlHostPart, Table) {
  // "fe80::1" has two colons and no brackets, so it is kept whole. "[::1]x" has text after ']'
  // that is not a port, so it is kept whole too.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"10.0.0.5:8080", "10.0.0.5"},  {"zelno.example", "zelno.example"}, {"[::1]:80", "::1"},
      {"[fe80::1]", "fe80::1"},       {"fe80::1", "fe80::1"},             {"", ""},
      {"host:", "host"},              {"[::1]x", "[::1]x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HostPart(in), want) << in;
}

}  // namespace
}  // namespace net
