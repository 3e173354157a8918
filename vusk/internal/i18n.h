// The language registry: the languages the framework speaks, with their
// message texts keyed by the English formats the code uses, and the choice
// of a request's language among them (English when nothing matches).
//
// Registering a language also makes its messages reach the printers that
// NewPrinter hands out, so a caller served in Simplified Chinese reads the
// Chinese texts and every other caller the English formats as written.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/request.h"

namespace vusk::internal {

// Message key (the English format) -> the language's text.
using Messages = std::map<std::string, std::string, std::less<>>;

// The name of a query parameter whose value overrides Accept-Language. With
// the default empty name only an item without a name counts (?=zh). Set at
// start-up, before requests are served.
extern std::string LanguageParam;

// The tag used when nothing matches.
inline constexpr std::string_view kFallbackLanguage = "en";

// Registers a language under a BCP 47 tag, replacing an earlier set of the
// same tag, and rebuilds the matcher. Done at start-up; zh-Hans with the
// framework's messages is registered before anything else.
void registerLanguage(std::string_view tag, Messages messages);

// Rebuilds the matcher from `preferred` (when given) followed by every
// registered tag. The caller holds the registry lock (registerLanguage does).
void updateLangaugeMatcher(const std::optional<std::string>& preferred);

// The language of a request: its LanguageParam query value, else its
// Accept-Language header, matched against the registered languages; "en"
// for no preference, a malformed one or no match. The result is a tag text
// such as "en" or "zh-Hans", as sent in Content-Language.
std::string MatchPreferredLanguage(const net::Request& r);

// The tags the matcher currently chooses from, in its order.
std::vector<std::string> SupportedLanguages();

// The framework's messages in Simplified Chinese.
const Messages& SimplifiedChinese();

}  // namespace vusk::internal
