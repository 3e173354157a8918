/*
 * Tests both ParseMediaType overloads against tables of inputs. Valid inputs go through the
 * raising form, which must give the expected lower-cased type and the whole parameter map. Invalid
 * inputs go through both forms, which must report the same text, and the returning form must leave
 * the stated output behind.
 */
#include "net/mime.h"

#include <gtest/gtest.h>

namespace net {
namespace {

using Params = std::map<std::string, std::string>;

// The expected values show the rules: type and parameter names are lower-cased while values keep
// their case, and quotes and backslash escapes are removed. RFC 2231 pieces numbered *0, *1, ...
// are joined in order, and percent-decoded only where the piece name ends in '*'. Repeating a name
// with the same value is accepted here, while a different value is a duplicate in the Invalid
// table.
TEST(MimeParseMediaType, Valid) {
  struct Case {
    std::string in, type;
    Params params;
  };
  const Case cases[] = {
      {"application/json", "application/json", {}},
      {"form-data", "form-data", {}},
      {"text/html; charset=utf-8", "text/html", {{"charset", "utf-8"}}},
      {" Text/HTML ;\tCharset = \"UTF-8\" ; ", "text/html", {{"charset", "UTF-8"}}},
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
       "multipart/form-data",
       {{"boundary", "----WebKitFormBoundary7MA4YWxkTrZu0gW"}}},
      {"form-data; name=\"file\"; filename=\"C:\\dir\\a.txt\"", "form-data",
       {{"name", "file"}, {"filename", "C:\\dir\\a.txt"}}},
      {"form-data; filename=\"a\\\"b\\\\c.txt\"", "form-data", {{"filename", "a\"b\\c.txt"}}},
      {"form-data; name=\"\"; filename=\"\xe4\xb8\xad.txt\"", "form-data",
       {{"name", ""}, {"filename", "\xe4\xb8\xad.txt"}}},
      {"text/plain; a=1; A=1", "text/plain", {{"a", "1"}}},
      // U+00A0 counts as white space between parameters.
      {"text/plain;\xc2\xa0" "a=1", "text/plain", {{"a", "1"}}},
      {"attachment; filename*=UTF-8''%E2%82%AC%20rates", "attachment", {{"filename", "\xe2\x82\xac rates"}}},
      {"attachment; filename*=iso-8859-1''x", "attachment", {}},
      {"message/external-body; access-type=URL; URL*0=\"ftp://\"; URL*1=\"cs.utk.edu/pub\"",
       "message/external-body",
       {{"access-type", "URL"}, {"url", "ftp://cs.utk.edu/pub"}}},
      {"a/b; title*0*=us-ascii'en'This%20is%20; title*1*=%2A%2A%2Afun%2A%2A%2A%20; title*2=\"isn't it!\"",
       "a/b",
       {{"title", "This is ***fun*** isn't it!"}}},
      // A piece that skips a number ends the value.
      {"a/b; t*0=x; t*2=z", "a/b", {{"t", "x"}}},
  };
  for (const auto& c : cases) {
    MediaType mt;
    // Catching here reports the bad input with its text, and the remaining cases still run.
    try {
      mt = ParseMediaType(c.in);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.in << ": " << e.what();
      continue;
    }
    EXPECT_EQ(mt.type, c.type) << c.in;
    // Comparing whole maps makes an extra or missing parameter fail, not only a wrong value.
    EXPECT_EQ(mt.params, c.params) << c.in;
  }
}

TEST(MimeParseMediaType, Invalid) {
  struct Case {
    // type_kept is what `out.type` must hold after the returning overload; only "mime: invalid
    // media parameter" keeps a type.
    std::string in, err, type_kept;
  };
  const Case cases[] = {
      {"", "mime: no media type", ""},
      {"; a=1", "mime: no media type", ""},
      {"text html", "mime: expected slash after first token", ""},
      {"text/", "mime: expected token after slash", ""},
      {"text/html x", "mime: unexpected content after media subtype", ""},
      {"text/html/x", "mime: unexpected content after media subtype", ""},
      {"text/html; charset", "mime: invalid media parameter", "text/html"},
      {"text/html; =x", "mime: invalid media parameter", "text/html"},
      {"text/html; a=\"open", "mime: invalid media parameter", "text/html"},
      {"text/html; a=\"line\r\nend\"", "mime: invalid media parameter", "text/html"},
      {"text/html; a=1 b=2", "mime: invalid media parameter", "text/html"},
      {"text/html; a=1; a=2", "mime: duplicate parameter name", ""},
      {"text/html; a*0=1; A*0=2", "mime: duplicate parameter name", ""},
  };
  for (const auto& c : cases) {
    MediaType mt;
    const ozk::Err err = ParseMediaType(c.in, mt);
    EXPECT_EQ(std::string(err.Text()), c.err) << c.in;
    EXPECT_EQ(mt.type, c.type_kept) << c.in;
    // Parameters must be empty after every failure, even when the type is kept.
    EXPECT_TRUE(mt.params.empty()) << c.in;
    try {
      // Only ozk::Error is caught, so another exception type escapes and fails the test; no
      // exception at all is reported by ADD_FAILURE.
      ParseMediaType(c.in);
      ADD_FAILURE() << c.in << " did not raise";
    } catch (const ozk::Error& e) {
      EXPECT_EQ(e.Text(), c.err);
    }
  }
}

}  // namespace
}  // namespace net
