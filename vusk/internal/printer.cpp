/*
 * Provides the fallback printer and the process-wide hook for the real one. NewPrinter asks the
 * installed maker first and otherwise makes a Plain printer, which formats messages unchanged.
 * IsLanguageTag checks tag syntax one subtag at a time.
 */
#include "vusk/internal/printer.h"

#include <atomic>

namespace vusk::internal {
namespace {

class Plain final : public Printer {
 public:
  explicit Plain(std::string_view tag) : tag_(tag) {}
  std::string Language() const override { return tag_; }
  std::string Sprintf(std::string_view format, std::span<const ozk::FmtArg> args) const override {
    return ozk::VFormat(format, args);
  }

 private:
  std::string tag_;
};

// Atomic so that SetPrinterMaker and NewPrinter may run on different threads; null means no maker
// is installed.
std::atomic<PrinterMaker> g_maker{nullptr};

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void SetPrinterMaker(PrinterMaker make) { g_maker.store(make); }

std::shared_ptr<const Printer> NewPrinter(std::string_view tag) {
  if (PrinterMaker make = g_maker.load()) return make(tag);
  return PlainPrinter(tag);
}

std::shared_ptr<const Printer> PlainPrinter(std::string_view tag) { return std::make_shared<Plain>(tag); }

bool IsLanguageTag(std::string_view text) {
  bool first = true;
  for (;;) {
    // Each pass takes the text up to the next separator; an empty piece, as in "", "en-" or
    // "a--b", fails the tag.
    const auto end = text.find_first_of("-_");
    const std::string_view sub = text.substr(0, end);
    if (sub.empty() || sub.size() > 8) return false;
    for (const char c : sub) {
      if (!IsAlpha(c) && !(IsDigit(c) && !first)) return false;
    }
    // A one-character first subtag passes only as x or i, in either case: "x-abc" is a tag and
    // "a-bc" is not.
    if (first && sub.size() == 1 && sub != "x" && sub != "X" && sub != "i" && sub != "I") return false;
    if (end == std::string_view::npos) return true;
    text.remove_prefix(end + 1);
    first = false;
  }
}

}  // namespace vusk::internal
