/*
 * Tests the choice of a request's language from the query and Accept-Language, printer lookup
 * through the registered catalogs, re-registration and the localized failure answer. LanguageParam
 * and the registry are shared globals, so each test that changes them sets them back at its end.
 */
#include "vusk/internal/i18n.h"

#include <gtest/gtest.h>

#include "net/response_writer.h"
#include "vusk/internal/panic.h"
#include "vusk/internal/printer.h"

namespace vusk::internal {
namespace {

// A null `accept` leaves the header unset, a case kept apart from an empty header value.
std::string Match(const std::string& target, const char* accept) {
  net::Request r("GET", target);
  if (accept) r.Header().Set("Accept-Language", accept);
  return MatchPreferredLanguage(r);
}

// "en-US,zh;q=0.1" yields zh-Hans because no "en" catalog is registered, so the low-weighted item
// is the only match; "/?lang=zh" yields en because only the nameless query item counts by default
// and "fr" matches nothing.
TEST(Language, MatchPreferred) {
  const struct {
    const char* target;
    const char* accept;
    const char* want;
  } cases[] = {
      {"/", nullptr, "en"},
      {"/", "", "en"},
      {"/", "zh-CN,zh;q=0.9", "zh-Hans"},
      {"/", "zh", "zh-Hans"},
      {"/", "fr, de;q=0.5", "en"},
      {"/", ";;;", "en"},
      {"/", "en-US,zh;q=0.1", "zh-Hans"},
      {"/?=zh-CN", "fr", "zh-Hans"},
      {"/?=", "zh", "zh-Hans"},
      {"/?lang=zh", "fr", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(Match(c.target, c.accept), c.want) << c.target << " " << c.accept;
}

TEST(Language, LanguageParamNamesTheQueryItem) {
  LanguageParam = "lang";
  EXPECT_EQ(Match("/?lang=zh", "fr"), "zh-Hans");
  // Once LanguageParam names "lang", the nameless item no longer overrides the header.
  EXPECT_EQ(Match("/?=zh", "fr"), "en");
  LanguageParam.clear();
}

TEST(Language, PrintersSpeakTheRegisteredMessages) {
  const std::string_view key = "missing required argument '%s'";
  const struct {
    const char* tag;
    const char* want;
  } cases[] = {
      {"zh-Hans", "缺少必须参数'pid'"},
      {"zh-hans-CN", "缺少必须参数'pid'"},
      {"en", "missing required argument 'pid'"},
      {"fr", "missing required argument 'pid'"},
  };
  const ozk::FmtArg args[] = {ozk::FmtArg("pid")};
  for (const auto& c : cases) EXPECT_EQ(NewPrinter(c.tag)->Sprintf(key, args), c.want) << c.tag;
  EXPECT_EQ(SimplifiedChinese().size(), 42u);
}

TEST(Language, RegisteringAgainReplacesTheMessages) {
  // Replacing zh-Hans with a one-entry catalog drops the framework's texts, so an unlisted format
  // prints in English; the last line restores the full catalog for later tests.
  registerLanguage("zh-Hans", {{"hello", "你好"}});
  EXPECT_EQ(SupportedLanguages(), std::vector<std::string>{"zh-Hans"});
  EXPECT_EQ(NewPrinter("zh-Hans")->Sprintf("hello", {}), "你好");
  EXPECT_EQ(NewPrinter("zh-Hans")->Sprintf("missing required argument '%s'", {}),
            "missing required argument '%!s(MISSING)'");
  registerLanguage("de", {{"hello", "hallo"}});
  // The answer is the registered tag "de", not the requested "de-AT".
  EXPECT_EQ(Match("/", "de-AT"), "de");
  registerLanguage("zh-Hans", SimplifiedChinese());
}

TEST(Language, FailureAnswerFollowsContentLanguage) {
  const struct {
    const char* lang;
    const char* want;
  } cases[] = {
      {"zh-Hans", "请求因技术问题失败。请稍后再试或联系支持。"},
      {"en", "Request failed due to a technical issue. Please retry later or contact support."},
      {"%%", "Request failed due to a technical issue. Please retry later or contact support."},
  };
  for (const auto& c : cases) {
    net::RecordingWriter w;
    w.Header().Set("Content-Language", c.lang);
    // The failure answer is chosen from the Content-Language already set on the writer; an
    // unparsable value such as "%%" gets English.
    EXPECT_EQ(ApiPanicHandler(w, ozk::Error("boom")).Mesg(), c.want) << c.lang;
  }
}

}  // namespace
}  // namespace vusk::internal
