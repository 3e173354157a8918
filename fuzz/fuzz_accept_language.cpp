// MatchPreferredLanguage over an outside Accept-Language text: the answer is
// a supported tag or the fallback, its printer speaks that language, and the
// same text as the query's nameless item (which overrides the header) is
// matched the same.
#include <algorithm>
#include <cstdint>

#include "net/fuzz/fuzz_util.h"
#include "net/headers.h"
#include "net/request.h"
#include "vusk/internal/i18n.h"
#include "vusk/internal/printer.h"

namespace {

using namespace vusk::internal;
using net::fuzz::Fail;

// Besides the built-in Simplified Chinese, a few languages with regions and
// scripts, so that the matcher has choices to make.
const std::vector<std::string>& Supported() {
  static const std::vector<std::string> tags = [] {
    for (const char* tag : {"de", "pt-BR", "zh-Hant", "sr-Latn"}) registerLanguage(tag, {});
    return SupportedLanguages();
  }();
  return tags;
}

std::string Match(const std::string& target, std::string_view header) {
  net::Request r("GET", target);
  if (!header.empty()) r.Header().Set("Accept-Language", std::string(header));
  return MatchPreferredLanguage(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto& supported = Supported();

  const std::string got = Match("/", in);
  if (got != kFallbackLanguage && std::find(supported.begin(), supported.end(), got) == supported.end())
    Fail("answer is neither a supported tag nor the fallback");
  if (!IsLanguageTag(got)) Fail("answer is no language tag");
  if (!net::EqualFold(NewPrinter(got)->Language(), got)) Fail("the answer's printer speaks another language");
  if (in.empty() && got != kFallbackLanguage) Fail("no preference must give the fallback");

  // The query's value wins over the header, and is read the same.
  const std::string query = "/?=" + net::QueryEscape(in);
  if (Match(query, "zh-Hant") != (in.empty() ? Match("/", "zh-Hant") : got)) Fail("query and header disagree");
  if (Match("/", in) != got) Fail("not the same answer twice");
  return 0;
}
