/*
 * Tests replies end to end through recording writers. They cover envelope and raw forms, which
 * data each accepts, how failures are reported on standard error, error texts, message arguments
 * and printers, JSON encoding and decoding, extra members, and the panic handlers. Helper readers
 * and writers either deliver data in small chunks or throw, to drive the copy loop and the failure
 * paths.
 */
#include "vusk/internal/reply.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>

#include "ozk/catch.h"
#include "vusk/internal/json.h"
#include "vusk/internal/panic.h"
#include "vusk/vusk.h"

namespace vusk::internal {
namespace {

using Json = nlohmann::ordered_json;

// Gives its text in chunks of three bytes, so that Copy must loop.
class ChunkReader final : public net::Reader {
 public:
  explicit ChunkReader(std::string text) : text_(std::move(text)) {}
  // Returns at most three bytes per call and zero at the end, so a twelve-byte text takes four
  // reads plus the final empty one.
  std::size_t Read(std::span<char> buf) override {
    const std::size_t n = std::min({buf.size(), std::size_t(3), text_.size() - pos_});
    text_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

class FailingReader final : public net::Reader {
 public:
  std::size_t Read(std::span<char>) override { throw std::runtime_error("read failed"); }
};

// Keeps its headers but throws on Write, to simulate the peer going away once the body starts.
class FailingWriter final : public net::ResponseWriter {
 public:
  net::Headers& Header() override { return header_; }
  void WriteHeader(int) override {}
  void Write(std::string_view) override { throw std::runtime_error("peer gone"); }

 private:
  net::Headers header_;
};

// Prints "[<tag>] " before the formatted message.
class TagPrinter final : public Printer {
 public:
  explicit TagPrinter(std::string_view tag) : tag_(tag) {}
  std::string Language() const override { return tag_; }
  std::string Sprintf(std::string_view format, std::span<const ozk::FmtArg> args) const override {
    return "[" + tag_ + "] " + ozk::VFormat(format, args);
  }

 private:
  std::string tag_;
};

// Matches the PrinterMaker signature, so it can be installed with SetPrinterMaker.
std::shared_ptr<const Printer> MakeTagPrinter(std::string_view tag) { return std::make_shared<TagPrinter>(tag); }

// Returns the what() text of a std::exception raised by f, or "(nothing raised)" when f returns
// normally.
std::string RaisedText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing raised)";
}

TEST(ReplyEmit, JsonEnvelopeIsAlwaysStatus200) {
  struct Case {
    const char* name;
    Reply reply;
    std::string body;
  } cases[] = {
      {"bare", vusk::Reply(200), "{\n    \"code\": 200\n}\n"},
      {"error code", vusk::Reply(401), "{\n    \"code\": 401\n}\n"},
      {"empty text is data", vusk::Reply(200).WithData(""), "{\n    \"code\": 200,\n    \"data\": \"\"\n}\n"},
      {"nullptr removes data", vusk::Reply(200).WithData("x").WithData(nullptr), "{\n    \"code\": 200\n}\n"},
      {"json null is data", vusk::Reply(200).WithData(Json()), "{\n    \"code\": 200,\n    \"data\": null\n}\n"},
      {"message with argument", vusk::Reply(400).WithHelp("missing required argument '%s'", "pid"),
       "{\n    \"code\": 400,\n    \"mesg\": \"missing required argument 'pid'\"\n}\n"},
      {"format without arguments", vusk::Reply(200).WithHelp("100%% done"),
       "{\n    \"code\": 200,\n    \"mesg\": \"100% done\"\n}\n"},
      {"html escaped", vusk::Reply(200).WithData("<b>&"),
       "{\n    \"code\": 200,\n    \"data\": \"\\u003cb\\u003e\\u0026\"\n}\n"},
      {"bytes as base64", vusk::Reply(200).WithData(std::vector<std::uint8_t>{1, 2, 3}),
       "{\n    \"code\": 200,\n    \"data\": \"AQID\"\n}\n"},
      {"nested data keeps its order",
       vusk::Reply(500)
           .WithData(Json{{"zeta", 1}, {"alpha", {true, nullptr}}, {"empty", Json::object()}, {"none", Json::array()}})
           .WithHelp("x"),
       "{\n    \"code\": 500,\n    \"data\": {\n        \"zeta\": 1,\n        \"alpha\": [\n            true,\n"
       "            null\n        ],\n        \"empty\": {},\n        \"none\": []\n    },\n    \"mesg\": \"x\"\n}\n"},
      {"sorted json data", vusk::Reply(200).WithData(nlohmann::json{{"b", 1}, {"a", 2}}),
       "{\n    \"code\": 200,\n    \"data\": {\n        \"a\": 2,\n        \"b\": 1\n    }\n}\n"},
  };
  // Each case covers one data or message form; the expected bodies are indented by four spaces per
  // level and end with a newline.
  for (auto& c : cases) {
    net::RecordingWriter w;
    // A stale Content-Type is set first, to check that Emit replaces it and leaves exactly one
    // value.
    w.Header().Set("Content-Type", "text/html");
    c.reply.Emit(w);
    // Even 401 and 500 envelopes go out with status 200; the code travels only inside the body.
    EXPECT_EQ(w.Status(), 200) << c.name;
    EXPECT_EQ(w.Header().Values("Content-Type"), std::vector<std::string_view>{"application/json"}) << c.name;
    EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff") << c.name;
    // The message header belongs to raw replies only.
    EXPECT_FALSE(w.Header().Has("X-Vusk-Mesg")) << c.name;
    EXPECT_EQ(w.Body(), c.body) << c.name;
  }
}

TEST(ReplyEmit, RawForms) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string type;
    std::optional<std::string> mesg;  // X-Vusk-Mesg
    std::string body;
  } cases[] = {
      {"error message repeated as body", vusk::RawReply(404).WithHelp("file download invalid"), 404,
       "text/plain; charset=utf-8", "file download invalid", "file download invalid"},
      {"bytes", vusk::RawReply(200).WithData("abc"), 200, "application/octet-stream", std::nullopt, "abc"},
      {"success message stays in the header", vusk::RawReply(200).WithHelp("saved %d", 3), 200,
       "application/octet-stream", "saved 3", ""},
      {"non-ascii message", vusk::RawReply(400).WithHelp("下载失败"), 400, "text/plain; charset=utf-8",
       "5LiL6L295aSx6LSl", "5LiL6L295aSx6LSl"},
      {"line break", vusk::RawReply(500).WithHelp("line one\nline two"), 500, "text/plain; charset=utf-8",
       "bGluZSBvbmUKbGluZSB0d28=", "bGluZSBvbmUKbGluZSB0d28="},
      {"own body kept", vusk::RawReply(403).WithHelp("a\tb").WithData("own body"), 403, "text/plain; charset=utf-8",
       "YQli", "own body"},
      {"printable edges", vusk::RawReply(400).WithHelp(" ~"), 400, "text/plain; charset=utf-8", " ~", " ~"},
      {"delete character", vusk::RawReply(400).WithHelp("\x7f"), 400, "text/plain; charset=utf-8", "fw==", "fw=="},
      {"mime type and byte vector",
       vusk::RawReply(200).WithMimeType("text/csv").WithData(std::vector<std::uint8_t>{'x', 'y'}), 200, "text/csv",
       std::nullopt, "xy"},
      {"nothing", vusk::RawReply(404), 404, "text/plain; charset=utf-8", std::nullopt, ""},
      {"stream", vusk::RawReply(200).WithData(std::make_shared<ChunkReader>("hello, world")), 200,
       "application/octet-stream", std::nullopt, "hello, world"},
  };
  // Covers the default media types by code, Base64 of messages that are not printable ASCII, the
  // message becoming the body, and a stream copied chunk by chunk.
  for (auto& c : cases) {
    net::RecordingWriter w;
    c.reply.Emit(w);
    EXPECT_EQ(w.Status(), c.status) << c.name;
    EXPECT_EQ(w.Header().Get("Content-Type"), c.type) << c.name;
    // Also checks that the media type chosen while emitting stays on the reply.
    EXPECT_EQ(c.reply.MimeType(), c.type) << c.name;
    EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(w.Header().Has("X-Vusk-Mesg"), c.mesg.has_value()) << c.name;
    // A missing header and an empty one are told apart, so its presence is checked first.
    if (c.mesg) {
      EXPECT_EQ(w.Header().Get("X-Vusk-Mesg"), *c.mesg) << c.name;
    }
    EXPECT_EQ(w.Body(), c.body) << c.name;
  }
}

// The raised text is the same for numbers, nullptr, both JSON kinds and a null stream; a null
// stream fails because it counts as no data.
TEST(ReplyData, RawReplyTakesOnlyTextBytesOrStream) {
  const std::string kText = "data for raw Reply must be string, []byte or io.Reader";
  EXPECT_EQ(RaisedText([] { vusk::RawReply(500).WithData(42); }), kText);
  EXPECT_EQ(RaisedText([] { vusk::RawReply(500).WithData(nullptr); }), kText);
  EXPECT_EQ(RaisedText([] { vusk::RawReply(500).WithData(Json("abc")); }), kText);
  EXPECT_EQ(RaisedText([] { vusk::RawReply(500).WithData(nlohmann::json::array()); }), kText);
  EXPECT_EQ(RaisedText([] { vusk::RawReply(500).WithData(std::shared_ptr<net::Reader>()); }), kText);
  // The JSON reply takes the same values.
  EXPECT_EQ(RaisedText([] { vusk::Reply(500).WithData(42).WithData(nullptr).WithData(Json("abc")); }),
            "(nothing raised)");
}

// Each case fails at a different step: encoding, the writer, or reading the stream. Emit must
// report the failure as exactly one prefixed line and raise nothing.
TEST(ReplyEmit, FailuresAreReportedOnStandardError) {
  struct Case {
    const char* name;
    Reply reply;
    std::function<std::unique_ptr<net::ResponseWriter>()> writer;
    std::string line;
  } cases[] = {
      {"NaN", vusk::Reply(200).WithData(std::numeric_limits<double>::quiet_NaN()),
       [] { return std::make_unique<net::RecordingWriter>(); }, "vusk.Reply.Emit: json: unsupported value: NaN\n"},
      {"stream in a JSON reply", vusk::Reply(200).WithData(std::make_shared<ChunkReader>("x")),
       [] { return std::make_unique<net::RecordingWriter>(); },
       "vusk.Reply.Emit: json: unsupported type: net::Reader\n"},
      {"JSON write", vusk::Reply(200), [] { return std::make_unique<FailingWriter>(); },
       "vusk.Reply.Emit: peer gone\n"},
      {"raw write", vusk::RawReply(200).WithData("abc"), [] { return std::make_unique<FailingWriter>(); },
       "vusk.RawReply: peer gone\n"},
      {"raw copy", vusk::RawReply(200).WithData(std::make_shared<FailingReader>()),
       [] { return std::make_unique<net::RecordingWriter>(); }, "vusk.RawReply: read failed\n"},
  };
  for (auto& c : cases) {
    auto w = c.writer();
    // The capture starts after the writer is made, so it holds only what Emit prints.
    testing::internal::CaptureStderr();
    c.reply.Emit(*w);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.name;
    // Only JSON replies are checked for an empty body, because their body is built whole before
    // anything is written.
    if (auto* rec = dynamic_cast<net::RecordingWriter*>(w.get()); rec && !c.reply.IsRaw()) {
      EXPECT_EQ(rec->Body(), "") << c.name;
    }
  }
}

// 299 has no reason phrase, so the text ends with a bare space; what() must match Error() in every
// case.
TEST(Reply, ErrorTexts) {
  struct Case {
    Reply reply;
    std::string text;
  } cases[] = {
      {vusk::Reply(404), "HTTP/404 Not Found"},
      {vusk::Reply(404).WithHelp("gone"), "HTTP/404 gone"},
      {vusk::Reply(200), "HTTP/200 OK"},
      {vusk::RawReply(500), "HTTP/500 Internal Server Error"},
      {vusk::Reply(403).WithHelp("%s denied", "alice"), "HTTP/403 alice denied"},
      {vusk::Reply(299), "HTTP/299 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.Error(), c.text);
    EXPECT_STREQ(c.reply.what(), c.text.c_str());
  }
}

TEST(Reply, IsAnErrorValue) {
  // The captured text is discarded; only the caught value is checked.
  testing::internal::CaptureStderr();  // Catch logs what it caught
  const ozk::Err err = ozk::Catch([] { throw vusk::Reply(403).WithHelp("no %s", "entry").WithData("d"); });
  testing::internal::GetCapturedStderr();
  // The thrown reply is found again inside the error value, with its code and its formatted
  // message.
  const auto* r = err.As<Reply>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, 403);
  EXPECT_EQ(r->Mesg(), "no entry");
  EXPECT_EQ(err.Text(), "HTTP/403 no entry");
  EXPECT_EQ(ozk::Sprintf("%v", *r), "HTTP/403 no entry");
}

TEST(Reply, MessageArgumentsOutliveTheirSources) {
  Reply copy;
  {
    std::string text = "owned";
    const std::vector<int> list = {1, 2};
    const char chars[] = "chars";
    // Mixes owned strings, a view, a char array, a temporary, a number for %T, a span, a vector
    // and nullptr; each is copied into the argument when the reply is built.
    Reply r = vusk::Reply(400).WithHelp("%s %v %s %q %T %d %v %v", text, std::string_view(text).substr(0, 3), chars,
                                        std::string("tmp"), 7L, std::span<const int>(list), list, nullptr);
    // Changing the source after WithHelp must not reach the message, which still shows "owned" and
    // "own".
    text.assign(32, 'x');
    // Copying shares the held arguments, which outlive the scope that made them.
    copy = r;
  }
  // %T of the long shows int64, and nullptr prints as <nil>.
  EXPECT_EQ(copy.Mesg(), "owned own chars \"tmp\" int64 [1 2] [1 2] <nil>");
}

TEST(Reply, PrinterFormatsTheMessage) {
  const auto printer = MakeTagPrinter("zh-Hans");
  // The tag printer makes the printer's part visible in the message and in the error text.
  Reply r = vusk::Reply(404).WithHelp("no %s", "file").WithLocalizer(printer);
  EXPECT_EQ(r.Localizer(), printer);
  EXPECT_EQ(r.Mesg(), "[zh-Hans] no file");
  EXPECT_EQ(r.Error(), "HTTP/404 [zh-Hans] no file");
  // An empty format is no message, whatever the printer would make of it.
  EXPECT_EQ(vusk::Reply(404).WithLocalizer(printer).Error(), "HTTP/404 Not Found");
  EXPECT_EQ(vusk::Reply(200).Localizer(), nullptr);
}

// Compact output keeps the insertion order of ordered JSON data; a raw reply's description never
// contains its body.
TEST(Reply, MarshalJSON) {
  struct Case {
    const char* name;
    Reply reply;
    std::string json;
  } cases[] = {
      {"envelope", vusk::Reply(200).WithData(Json{{"b", 1}, {"a", 2.5}}).WithHelp("m"),
       R"({"code":200,"data":{"b":1,"a":2.5},"mesg":"m"})"},
      {"raw description has no data",
       vusk::RawReply(404).WithHelp("x").WithMimeType("text/plain").WithData("body"),
       R"({"code":404,"mesg":"x","mime":"text/plain","raw":true})"},
      {"bare raw", vusk::RawReply(200), R"({"code":200,"raw":true})"},
  };
  for (const auto& c : cases) {
    const auto [text, err] = c.reply.MarshalJSON();
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(text, c.json) << c.name;
    EXPECT_EQ(c.reply.String(), c.json) << c.name;
  }
  // An infinite number has no JSON form, so both the error and String show the encoder's text.
  const Reply bad = vusk::Reply(200).WithData(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(bad.MarshalJSON().second.Text(), "json: unsupported value: -Inf");
  EXPECT_EQ(bad.String(), "json: unsupported value: -Inf");
  EXPECT_EQ(vusk::Reply(200).MimeType(), "application/json");
}

// Extras are deleted before the checks, so a failing expectation cannot leave them set for later
// tests.
TEST(Reply, ExtraMembersJoinEveryEnvelope) {
  SetExtraMember("api", "v1");
  // An extra named "code" is ignored; the reply's own code stays.
  SetExtraMember("code", 9);
  SetExtraMember("zz", true);
  const std::string envelope = vusk::Reply(200).WithHelp("m").String();
  const std::string raw = vusk::RawReply(200).String();
  const auto map = MapReply(404, std::nullopt, "");
  for (const char* name : {"api", "code", "zz"}) DeleteExtraMember(name);

  // Members come out in name order, with the extras among the fixed ones.
  EXPECT_EQ(envelope, R"({"api":"v1","code":200,"mesg":"m","zz":true})");
  // Raw descriptions never carry extras.
  EXPECT_EQ(raw, R"({"code":200,"raw":true})");
  // MapReply leaves out data for nullopt and mesg for the empty text.
  EXPECT_EQ(map.at("code"), 404);
  EXPECT_EQ(map.count("data"), 0u);
  EXPECT_EQ(map.count("mesg"), 0u);
  EXPECT_TRUE(ExtraMembers().empty());
  EXPECT_EQ(vusk::Reply(200).String(), R"({"code":200})");
}

// Covers truncated codes, ignored members, non-string messages, sorted data, and inputs rejected
// for a bad code, a non-object or bad syntax.
TEST(Reply, UnmarshalJSON) {
  const std::string kInvalid = "reply.Unmarshal: code missing or invalid";
  struct Case {
    std::string input;
    std::optional<std::string> error;  // "" for any error text
    int code = 0;
    std::optional<std::string> data;  // JSON text
    std::string mesg;
  } cases[] = {
      {R"({"code":200.9,"data":[1],"mesg":5})", std::nullopt, 200, "[1]", ""},
      {R"({"code":404,"mesg":"gone","raw":true,"mime":"x","extra":1})", std::nullopt, 404, std::nullopt, "gone"},
      {R"({"code":-3.7,"data":""})", std::nullopt, -3, R"("")", ""},
      {R"({"code":201,"data":{"z":1,"a":null}})", std::nullopt, 201, R"({"a":null,"z":1})", ""},
      {R"({"data":1})", kInvalid},
      {R"({"code":"200"})", kInvalid},
      {R"({"code":null})", kInvalid},
      {"null", kInvalid},
      {"[1]", "json: cannot unmarshal array into an object"},
      {"{", ""},
      {"", ""},
  };
  // The failing inputs make Catch log; the captured text is thrown away at the end.
  testing::internal::CaptureStderr();  // Catch logs the failures
  for (const auto& c : cases) {
    // Each case starts from a fresh reply, because fields read before a failure stay set.
    Reply r;
    const ozk::Err err = r.UnmarshalJSON(c.input);
    if (c.error) {
      ASSERT_TRUE(err) << c.input;
      if (!c.error->empty()) {
        EXPECT_EQ(err.Text(), *c.error) << c.input;
      }
      continue;
    }
    ASSERT_FALSE(err) << c.input << ": " << err.Text();
    // Raw and mime members in the input never turn the reply into a raw one.
    EXPECT_FALSE(r.IsRaw()) << c.input;
    EXPECT_EQ(r.Code, c.code) << c.input;
    EXPECT_EQ(r.Mesg(), c.mesg) << c.input;
    if (c.data) {
      // Data is compared through its encoded text, so sorted member order shows up directly.
      EXPECT_EQ(EncodeJSON(std::get<Json>(r.Data)), *c.data) << c.input;
    } else {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(r.Data)) << c.input;
    }
  }
  testing::internal::GetCapturedStderr();
}

// The angle brackets survive the escaping in both directions. The members a and b are already in
// name order, so the sorted decode gives back the same text.
TEST(Reply, EnvelopeRoundTrip) {
  const Reply sent = vusk::Reply(409).WithData(Json{{"a", {1, "<x>", false}}, {"b", 0.5}}).WithHelp("taken %d", 2);
  Reply got;
  // The received mesg "taken 2" becomes a format without arguments and prints unchanged.
  ASSERT_FALSE(got.UnmarshalJSON(sent.String()));
  EXPECT_EQ(got.String(), sent.String());
  EXPECT_EQ(got.Error(), "HTTP/409 taken 2");
}

// With ExposePanicText off, the data is the empty text and the message is the fixed English help.
TEST(PanicHandlers, ApiAnswer) {
  const std::string kBody =
      "{\n    \"code\": 500,\n    \"data\": \"\",\n    \"mesg\": \"Request failed due to a technical issue. "
      "Please retry later or contact support.\"\n}\n";
  net::RecordingWriter w;
  const Reply r = ApiPanicHandler(w, ozk::Err(ozk::Error("boom")));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), kBody);
  EXPECT_EQ(r.Code, 500);
  EXPECT_FALSE(r.IsRaw());
  ASSERT_NE(r.Localizer(), nullptr);
  EXPECT_EQ(r.Localizer()->Language(), "en");

  // The flag is process-wide, so it is reset right after use.
  ExposePanicText = true;
  net::RecordingWriter exposed;
  ApiPanicHandler(exposed, ozk::Err(ozk::Error("boom <1>")));
  ExposePanicText = false;
  // The raised text appears as data, with its angle brackets escaped.
  EXPECT_NE(exposed.Body().find("\"data\": \"boom \\u003c1\\u003e\""), std::string::npos) << exposed.Body();
}

TEST(PanicHandlers, ApiAnswerSpeaksTheResponseLanguage) {
  // The tag printer puts the chosen language into the message, where the body can be checked for
  // it.
  SetPrinterMaker(&MakeTagPrinter);
  struct Case {
    std::optional<std::string> header;
    std::string lang;
  } cases[] = {{"zh-Hans", "zh-Hans"}, {";;;", "en"}, {"", "en"}, {std::nullopt, "en"}};
  for (const auto& c : cases) {
    net::RecordingWriter w;
    if (c.header) w.Header().Set("Content-Language", *c.header);
    const Reply r = ApiPanicHandler(w, ozk::Err(ozk::Error("boom")));
    ASSERT_NE(r.Localizer(), nullptr);
    EXPECT_EQ(r.Localizer()->Language(), c.lang);
    EXPECT_NE(w.Body().find("\"mesg\": \"[" + c.lang + "] Request failed"), std::string::npos) << w.Body();
  }
  // Removes the maker, so later tests get plain printers again.
  SetPrinterMaker(nullptr);
}

TEST(PanicHandlers, RawAnswer) {
  struct Case {
    std::string raised;
    std::string shown;
  } cases[] = {{"boom", "boom"}, {"panic: é", "cGFuaWM6IMOp"}};
  for (const auto& c : cases) {
    net::RecordingWriter w;
    const Reply r = RawPanicHandler(w, ozk::Err(std::runtime_error(c.raised)));
    // Raw answers use the code as the HTTP status, and text/plain because it is 400 or above.
    EXPECT_EQ(w.Status(), 500);
    EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Header().Get("X-Vusk-Mesg"), c.shown);
    EXPECT_EQ(w.Body(), c.shown);
    EXPECT_TRUE(r.IsRaw());
    EXPECT_EQ(r.Mesg(), c.raised);
  }
}

TEST(PanicHandlers, LogPanicWritesTextAndFrames) {
  testing::internal::CaptureStderr();
  // The percent sign shows that the text is written as given and not used as a format.
  LogPanic("boom 100%", {"(a.cpp:1) f", "(b.cpp:2) g"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "boom 100%\n- (a.cpp:1) f\n- (b.cpp:2) g\n");
}

}  // namespace
}  // namespace vusk::internal
