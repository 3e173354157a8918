/*
 * Tests ReadUrlEncodedForm over bodies cut into whole, single-byte and random reads, covering
 * parsing, the size limit, bad escapes and reader failures passing through.
 */
#include "net/form.h"

#include <gtest/gtest.h>

#include "net/forms_test_util.h"

namespace net {
namespace {

using forms_test::ChunkReader;
using forms_test::Cut;

TEST(UrlEncodedForm, Parses) {
  for (const Cut cut : {Cut::kWhole, Cut::kOneByte, Cut::kRandom}) {
    auto body = forms_test::MakeReader("name=a+b&cnt=2&name=%E4%B8%AD", cut);
    const Values v = ReadUrlEncodedForm(body);
    EXPECT_EQ(v.All("name"), (std::vector<std::string>{"a b", "\xe4\xb8\xad"})) << CutName(cut);
    EXPECT_EQ(v.Get("cnt"), "2");
  }
  auto empty = forms_test::MakeReader("", Cut::kWhole);
  EXPECT_TRUE(ReadUrlEncodedForm(empty).empty());
}

TEST(UrlEncodedForm, Limit) {
  // "a=" plus 98 bytes is exactly 100, the limit, which must still fit.
  const std::string at_limit = "a=" + std::string(98, 'x');
  auto fits = forms_test::MakeReader(at_limit, Cut::kRandom);
  EXPECT_EQ(ReadUrlEncodedForm(fits, 100).Get("a").size(), 98u);

  // A body far beyond the limit is not read beyond one byte past it.
  ChunkReader endless(std::string(1 << 20, 'x'), [] { return std::size_t(-1); });
  try {
    ReadUrlEncodedForm(endless, 100);
    ADD_FAILURE() << "no failure";
  } catch (const ozk::Error& e) {
    EXPECT_EQ(e.Text(), "http: POST too large");
  }
  // The limit of 100 plus the one probe byte: reading stops at 101.
  EXPECT_EQ(endless.consumed(), 101u);

  // 101 bytes handed out one at a time still trip the limit.
  auto over = forms_test::MakeReader(at_limit + "x", Cut::kOneByte);
  EXPECT_THROW(ReadUrlEncodedForm(over, 100), ozk::Error);
}

TEST(UrlEncodedForm, BadPairs) {
  auto body = forms_test::MakeReader("a=%zz&b=1", Cut::kWhole);
  try {
    ReadUrlEncodedForm(body);
    ADD_FAILURE() << "no failure";
  } catch (const ozk::Error& e) {
    EXPECT_EQ(e.Text(), "invalid URL escape \"%zz\"");
  }

  auto again = forms_test::MakeReader("a=%zz&b=1", Cut::kWhole);
  Values v;
  const ozk::Err err = ReadUrlEncodedForm(again, v);
  EXPECT_EQ(err.Text(), "invalid URL escape \"%zz\"");
  // The returning form keeps well-formed pairs that follow a bad one, while the bad pair itself is
  // left out.
  EXPECT_EQ(v.Get("b"), "1");
  EXPECT_FALSE(v.Has("a"));
}

TEST(UrlEncodedForm, ReadFailurePassesThrough) {
  forms_test::FailingReader body("a=1&b=", 10);
  Values v;
  EXPECT_THROW(ReadUrlEncodedForm(body, v), forms_test::LimitExceeded);
  // The reader throws before any pair is parsed, so nothing reaches v.
  EXPECT_TRUE(v.empty());
}

}  // namespace
}  // namespace net
