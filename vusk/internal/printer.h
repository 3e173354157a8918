// Message printers: a printer belongs to one language and formats the
// framework's printf-style messages for it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ozk/format.h"

namespace vusk::internal {

class Printer {
 public:
  virtual ~Printer() = default;
  // The language tag text, e.g. "en" or "zh-Hans".
  virtual std::string Language() const = 0;
  // Formats `format` (looked up in the language's catalog when there is one)
  // with `args`, the way ozk::Sprintf does.
  virtual std::string Sprintf(std::string_view format, std::span<const ozk::FmtArg> args) const = 0;
};

// Makes the printer of a language; the language registry installs its own
// maker at start-up, before requests are served.
using PrinterMaker = std::shared_ptr<const Printer> (*)(std::string_view tag);
void SetPrinterMaker(PrinterMaker make);

// The printer for `tag` from the installed maker; without one, a printer
// that formats the messages as written.
std::shared_ptr<const Printer> NewPrinter(std::string_view tag);

// A printer without a catalog: formats every message as written.
std::shared_ptr<const Printer> PlainPrinter(std::string_view tag);

// Whether `text` is a well-formed language tag: subtags of 1 to 8 letters or
// digits joined by "-" (or "_"), the first of letters only and at least two
// long unless it is the private-use "x" or the grandfathered "i".
bool IsLanguageTag(std::string_view text);

}  // namespace vusk::internal
