/*
 * Keeps the registered languages and their message catalogs in a registry, and answers which
 * language a request wants and which printer speaks it. A registration takes the mutex, stores the
 * messages and builds a fresh Snapshot holding the ICU matcher, the supported tags and one printer
 * per language. The snapshot is published through an atomic pointer that readers load with acquire
 * ordering and no lock. The registry is built on first use with zh-Hans already in it, and
 * MakePrinter is handed to SetPrinterMaker during static initialization.
 */
#include "vusk/internal/i18n.h"

#include <unicode/localematcher.h>
#include <unicode/locid.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "vusk/internal/printer.h"

namespace vusk::internal {

std::string LanguageParam;

namespace {

// A printer that looks formats up in one language's messages.
class CatalogPrinter final : public Printer {
 public:
  CatalogPrinter(std::string tag, std::shared_ptr<const Messages> messages)
      : tag_(std::move(tag)), messages_(std::move(messages)) {}
  std::string Language() const override { return tag_; }
  std::string Sprintf(std::string_view format, std::span<const ozk::FmtArg> args) const override {
    // The catalog is keyed by the English format, so a format with no entry is printed as written
    // and the message comes out in English; the std::less<> comparator lets find take the
    // string_view directly.
    if (const auto it = messages_->find(format); it != messages_->end()) return ozk::VFormat(it->second, args);
    return ozk::VFormat(format, args);
  }

 private:
  std::string tag_;
  std::shared_ptr<const Messages> messages_;
};

// ASCII-only lowercasing: bytes outside A–Z, UTF-8 included, pass unchanged, which is enough to
// make "zh-Hans" and "zh-hans-CN" reach the same printer key.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// What requests read: the matcher with the tags it chooses from, and one
// printer per registered language. Replaced as a whole at registration;
// earlier snapshots are kept, since requests read the current one without
// a lock or a reference count (registrations happen at start-up only).
struct Snapshot {
  std::unique_ptr<icu::LocaleMatcher> matcher;
  // ICU's name of each supported locale ("zh_Hans") and its tag text.
  std::vector<std::pair<std::string, std::string>> supported;
  // Lower-case tag -> printer.
  std::map<std::string, std::shared_ptr<const Printer>, std::less<>> printers;
  // A plain "en" printer unless Rebuild finds a catalog registered under "en".
  std::shared_ptr<const Printer> fallback = PlainPrinter(kFallbackLanguage);
};

class Registry {
 public:
  // The constructor locks by itself because Reg() builds the registry outside registerLanguage;
  // zh-Hans goes in before the first Rebuild so even the first snapshot matches Chinese.
  Registry() {
    const std::lock_guard lock(mu);
    languages.emplace("zh-Hans", std::make_shared<const Messages>(SimplifiedChinese()));
    Rebuild(std::nullopt);
  }

  // The preferred tag comes first, then the registered tags in map order; with "de" and "zh-Hans"
  // registered and "en" preferred, supported becomes [en, de, zh-Hans]. A tag ICU cannot parse or
  // print is skipped without notice.
  void Rebuild(const std::optional<std::string>& preferred) {
    auto next = std::make_unique<Snapshot>();
    std::vector<icu::Locale> locales;
    std::vector<std::string> tags;
    if (preferred) tags.push_back(*preferred);
    for (const auto& [tag, messages] : languages) tags.push_back(tag);
    for (const auto& tag : tags) {
      UErrorCode ec = U_ZERO_ERROR;
      icu::Locale loc = icu::Locale::forLanguageTag(tag, ec);
      if (U_FAILURE(ec) || loc.isBogus()) continue;
      std::string text = loc.toLanguageTag<std::string>(ec);
      if (U_FAILURE(ec)) continue;
      next->supported.emplace_back(loc.getName(), std::move(text));
      locales.push_back(std::move(loc));
    }
    UErrorCode ec = U_ZERO_ERROR;
    icu::LocaleMatcher m = icu::LocaleMatcher::Builder()
                               .setSupportedLocales(locales.begin(), locales.end())
                               .setNoDefaultLocale()
                               .build(ec);
    // If the build fails the matcher stays null, and MatchPreferredLanguage then answers "en" to
    // every request.
    if (U_SUCCESS(ec)) next->matcher = std::make_unique<icu::LocaleMatcher>(std::move(m));
    for (const auto& [tag, messages] : languages)
      next->printers.emplace(Lower(tag), std::make_shared<CatalogPrinter>(tag, messages));
    // Printer keys are lowercased, so a catalog registered as "EN" also becomes the fallback.
    if (const auto it = next->printers.find(kFallbackLanguage); it != next->printers.end()) next->fallback = it->second;
    // Publishing before moving into snapshots is fine because moving the unique_ptr keeps the
    // object's address; superseded snapshots stay alive since readers may still hold references to
    // them.
    snapshot.store(next.get(), std::memory_order_release);
    snapshots.push_back(std::move(next));
  }

  std::mutex mu;
  std::map<std::string, std::shared_ptr<const Messages>> languages;
  std::vector<std::unique_ptr<const Snapshot>> snapshots;
  std::atomic<const Snapshot*> snapshot{nullptr};
};

Registry& Reg() {
  static Registry registry;
  return registry;
}

// Never null: Reg() runs the constructor, which runs Rebuild, before the first load.
const Snapshot& Current() { return *Reg().snapshot.load(std::memory_order_acquire); }

// The printer of a registered language that `tag` names, trying shorter
// forms of the tag ("zh-Hans-CN", "zh-Hans", "zh"); a plain printer for any
// other language.
std::shared_ptr<const Printer> MakePrinter(std::string_view tag) {
  const Snapshot& snap = Current();
  std::string key = Lower(tag);
  // Underscores become dashes so ICU-style names match too: "zh_Hans_CN" becomes "zh-hans-cn",
  // then tries "zh-hans-cn" and finds "zh-hans"; "fr-CA" tries "fr-ca" and "fr", then leaves the
  // loop.
  std::replace(key.begin(), key.end(), '_', '-');
  for (std::string_view k = key; !k.empty();) {
    if (const auto it = snap.printers.find(k); it != snap.printers.end()) return it->second;
    const auto dash = k.rfind('-');
    if (dash == std::string_view::npos) break;
    k = k.substr(0, dash);
  }
  // Only exactly "en" gets the fallback here; "en-US" gets a plain printer unless an "en" catalog
  // was found by the loop above.
  if (key == kFallbackLanguage) return snap.fallback;
  return PlainPrinter(tag);
}

[[maybe_unused]] const bool kPrinterMakerInstalled = (SetPrinterMaker(&MakePrinter), true);

}  // namespace

// The lock is held across the rebuild, as updateLangaugeMatcher expects.
void registerLanguage(std::string_view tag, Messages messages) {
  Registry& reg = Reg();
  const std::lock_guard lock(reg.mu);
  reg.languages.insert_or_assign(std::string(tag), std::make_shared<const Messages>(std::move(messages)));
  updateLangaugeMatcher(std::nullopt);
}

void updateLangaugeMatcher(const std::optional<std::string>& preferred) { Reg().Rebuild(preferred); }

std::string MatchPreferredLanguage(const net::Request& r) {
  const Snapshot& snap = Current();
  std::string pref;
  // The query is parsed only when there is one; with LanguageParam empty the item looked up is the
  // nameless one, as in "?=zh".
  if (!r.RawQuery().empty()) pref = r.Query().Get(LanguageParam);
  if (pref.empty()) pref = r.Header().Get("Accept-Language");
  if (pref.empty() || !snap.matcher) return std::string(kFallbackLanguage);
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Locale* best = snap.matcher->getBestMatchForListString(pref, ec);
  if (U_FAILURE(ec) || best == nullptr) return std::string(kFallbackLanguage);
  // Returning the stored tag text gives "zh-Hans" rather than ICU's name "zh_Hans";
  // Accept-Language "zh-CN" matches zh_Hans and answers "zh-Hans".
  for (const auto& [name, text] : snap.supported)
    if (std::strcmp(best->getName(), name.c_str()) == 0) return text;
  std::string text = best->toLanguageTag<std::string>(ec);
  return U_SUCCESS(ec) ? text : std::string(kFallbackLanguage);
}

std::vector<std::string> SupportedLanguages() {
  std::vector<std::string> tags;
  // Order follows Rebuild: the preferred tag, if any, then registered tags sorted by name.
  for (const auto& [name, text] : Current().supported) tags.push_back(text);
  return tags;
}

}  // namespace vusk::internal
