/*
 * Checks text cleaning and stringify against tables of inputs and expected stored values, and
 * checks that references read their object only when rendered. Each table row is traced through
 * the same public calls a log record uses. The helper types cover the String() rule, its order
 * against the error rule, and a type that no rule follows.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <functional>
#include <stdexcept>

#include "qel/value.h"

namespace {

using namespace std::chrono_literals;
using qel::Lines;
using qel::Value;

// Each case is cleaned, then split. "a\rb\r\r\nc" traces as a, LF, b, LF for the lone CR, one LF
// for the CR LF pair, then c: four lines, the third one empty.
TEST(Strs, CleansAndSplits) {
  // Pairs of raw input and the lines strs must return.
  const struct {
    std::string in;
    Lines want;
  } cases[] = {
      {"done \t\r\n\n", {"done"}},
      {"", {""}},
      {"a\r\nb", {"a", "b"}},
      {"a\rb\r\r\nc", {"a", "b", "", "c"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\tb\vc\fd", {"a b c d"}},
      {"x\u00a0y\u2003z\u2028w\u0085v", {"x y z w v"}},             // Unicode spaces
      {std::string("a\x01\x7f") + "b\u200bc\ufeff", {"abc"}},        // Cc and Cf dropped
      {"caf\u00e9 \u4e2d\u6587 \u0301\U0001F600", {"caf\u00e9 \u4e2d\u6587 \u0301\U0001F600"}},
      {"a\xff" "b", {"a\ufffdb"}},                                    // invalid byte
      {"\xc0\xaf", {"\ufffd\ufffd"}},                                 // overlong form
      {"\xed\xa0\x80", {"\ufffd\ufffd\ufffd"}},                       // surrogate
      {"\xe4\xb8", {"\ufffd\ufffd"}},                                 // cut short
      {"trail \u00a0", {"trail  "}},  // only blanks, tabs and line ends are trimmed first
  };
  // The raw input is printed with a failure, so the failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(qel::strs(c.in), c.want) << c.in;
}

// Has only a String() member, so its text goes through textValue and splits at the LF.
struct Named {
  std::string String() const { return "named\nthing"; }
};
// Fits both the error rule and the String() rule; the error rule comes first in stringify, so
// what() wins.
struct NamedError : std::runtime_error {
  NamedError() : std::runtime_error("error text") {}
  std::string String() const { return "own text"; }
};
// Fits no rule that a reference follows, so a pointer to it renders as an address.
struct Opaque {
  int x = 0;
};

// Wraps an expected text as the std::string alternative of Value.
Value text(std::string s) { return s; }

TEST(Stringify, Table) {
  using std::chrono::system_clock;
  // 1706745599 s plus 123 ms is the instant that the time rows below format.
  const auto t = system_clock::time_point(1706745599s + 123ms);  // 2024-01-31T23:59:59.123Z
  // Notable rows: Uintptr{255} pads to 16 digits for 8-byte addresses; 0.1f shows its widened
  // double; ZonedTime{t + 1ns, 8h} crosses midnight into February and keeps all nine fraction
  // digits because the last is 1; -90min gives 22:29:59 with "-01:30"; seconds precision drops the
  // fraction and the point; a std::vector<int> falls to the default text form.
  const std::vector<std::pair<Value, Value>> cases = {
      {qel::stringify(qel::Hex8{10}), text("0a")},
      {qel::stringify(qel::Hex16{0xff}), text("00ff")},
      {qel::stringify(qel::Hex32{0xbeef}), text("0000beef")},
      {qel::stringify(qel::Hex64{1}), text("0000000000000001")},
      {qel::stringify(qel::Uintptr{255}), text("00000000000000ff")},
      {qel::stringify(std::int8_t{-5}), text("-5")},
      {qel::stringify(std::int64_t{INT64_MIN}), text("-9223372036854775808")},
      {qel::stringify(std::uint8_t{200}), text("200")},
      {qel::stringify(std::uint64_t{UINT64_MAX}), text("18446744073709551615")},
      {qel::stringify(std::size_t{42}), text("42")},
      {qel::stringify(1e6), text("1e+06")},
      {qel::stringify(123456.0), text("123456")},
      {qel::stringify(1e-5), text("1e-05")},
      {qel::stringify(0.0001), text("0.0001")},
      {qel::stringify(0.1f), text("0.10000000149011612")},
      {qel::stringify(std::complex<double>(1, 2)), text("(1+2i)")},
      {qel::stringify(std::complex<double>(1.5, -0.5)), text("(1.5-0.5i)")},
      {qel::stringify(std::complex<float>(0.5f, 0.1f)), text("(0.5+0.10000000149011612i)")},
      {qel::stringify(true), text("true")},
      {qel::stringify(false), text("false")},
      {qel::stringify('x'), text("x")},
      {qel::stringify("two\nlines "), Lines{"two", "lines"}},
      {qel::stringify(std::string_view("one")), text("one")},
      {qel::stringify(std::string("a\tb\n")), text("a b")},
      {qel::stringify(static_cast<const char*>(nullptr)), text("<nil>")},
      {qel::stringify(nullptr), text("<nil>")},
      {qel::stringify(qel::Bytes{1, 2}), qel::Bytes{1, 2}},
      {qel::stringify(std::array<std::uint8_t, 2>{3, 4}), qel::Bytes{3, 4}},
      {qel::stringify(t), text("2024-01-31T23:59:59.123Z")},
      {qel::stringify(system_clock::time_point(1706745599s)), text("2024-01-31T23:59:59Z")},
      {qel::stringify(std::chrono::time_point_cast<std::chrono::seconds>(t)), text("2024-01-31T23:59:59Z")},
      {qel::stringify(qel::ZonedTime{t + 1ns, 8h}), text("2024-02-01T07:59:59.123000001+08:00")},
      {qel::stringify(qel::ZonedTime{t, -90min}), text("2024-01-31T22:29:59.123-01:30")},
      {qel::stringify(std::runtime_error("bad\r\nthing")), Lines{"bad", "thing"}},
      {qel::stringify(ozk::Err(ozk::Error("wrapped"))), text("wrapped")},
      {qel::stringify(ozk::Err()), text("<nil>")},
      {qel::stringify(Named{}), Lines{"named", "thing"}},
      {qel::stringify(NamedError{}), text("error text")},
      {qel::stringify(1500us), text("1.5ms")},
      {qel::stringify(72h + 3min + 500ms), text("72h3m0.5s")},
      {qel::stringify(std::optional<int>()), text("<nil>")},
      {qel::stringify(std::optional<int>(3)), text("3")},
      {qel::stringify(std::vector<int>{1, 2, 3}), text("[1 2 3]")},
      {qel::stringify(qel::None{}), qel::None{}},
  };
  // The index names the failing row, since a pair carries no label of its own.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
}

// Values behind pointers and std::cref are stored as Ref and read only in Render, so changes made
// after stringify must show.
TEST(Stringify, ReferencesRenderWhenAsked) {
  int n = 1;
  std::string s = "before";
  qel::Bytes b = {1};
  std::chrono::nanoseconds d = 2s;
  Opaque o;
  // Each of these stores a Ref, even the null pointer and the Opaque object.
  const Value vn = qel::stringify(&n);
  const Value vs = qel::stringify(std::cref(s));
  const Value vb = qel::stringify(&b);
  const Value vd = qel::stringify(&d);
  const Value vo = qel::stringify(&o);
  const Value vnull = qel::stringify(static_cast<int*>(nullptr));
  // Every referenced object changes after stringify, so the renders below prove the value is read
  // at render time.
  n = 2;
  s = "after\nall";
  b.push_back(2);
  d = 1500ms;
  // ASSERT stops the test before a std::get below could throw on a value that is not a Ref.
  for (const Value* v : {&vn, &vs, &vb, &vd, &vo, &vnull}) ASSERT_TRUE(std::holds_alternative<qel::Ref>(*v));
  EXPECT_EQ(std::get<qel::Ref>(vn).Render(), text("2"));
  // The new string has a LF, so rendering goes through textValue and gives a list.
  EXPECT_EQ(std::get<qel::Ref>(vs).Render(), Value(Lines{"after", "all"}));
  EXPECT_EQ(std::get<qel::Ref>(vb).Render(), Value(qel::Bytes{1, 2}));
  // The changed duration of 1500 ms renders as "1.5s".
  EXPECT_EQ(std::get<qel::Ref>(vd).Render(), text("1.5s"));
  // A null int* is still stored as a Ref; Render answers "<nil>" itself.
  EXPECT_EQ(std::get<qel::Ref>(vnull).Render(), text("<nil>"));
  // Other kinds show the reference itself.
  const auto addr = std::get<std::string>(std::get<qel::Ref>(vo).Render());
  // Opaque is not a followed kind, so rendering gives the address text of the object itself.
  EXPECT_EQ(addr, ozk::Sprintf("%p", static_cast<const void*>(&o)));
  // The address is checked to be in hexadecimal form, not only equal to a second formatting of
  // itself.
  EXPECT_TRUE(addr.starts_with("0x")) << addr;
}

}  // namespace
