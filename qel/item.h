// One log record and its text form.
#pragma once

#include <chrono>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ozk/error.h"
#include "qel/value.h"

namespace qel {

// Where a record's text goes, piece by piece; the first failing piece ends
// the record.
class Output {
 public:
  virtual ~Output() = default;
  virtual ozk::Err Write(std::string_view piece) = 0;
};

// Collects the pieces in a string; never fails.
class BufferOutput final : public Output {
 public:
  explicit BufferOutput(std::string& buf) : buf_(buf) {}
  ozk::Err Write(std::string_view piece) override {
    buf_.append(piece);
    return {};
  }

 private:
  std::string& buf_;
};

class LogItem {
 public:
  std::chrono::system_clock::time_point When;
  Attrs Attr;
  std::string Mesg;
  // Flush holds it shared; a handler that changes a record it was given
  // holds it exclusively.
  mutable std::shared_mutex mu;

  LogItem() = default;
  LogItem(std::chrono::system_clock::time_point when, std::string mesg, Attrs attr)
      : When(when), Attr(std::move(attr)), Mesg(std::move(mesg)) {}
  LogItem(const LogItem& o);
  LogItem& operator=(const LogItem& o);

  // Writes the text form:
  //
  //   - 20240131_235959.123+0800: message
  //     name: value
  //     list: |
  //       line
  //     callstack:
  //     - (file:line) function
  //
  // Returns the error of the first piece that could not be written; nothing
  // after it is written. A "callstack" that holds text counts as one entry,
  // a byte string as one entry of its hexadecimal digits.
  ozk::Err Flush(Output& out) const;

  // The text form as one string.
  std::string Text() const;
};

// The byte string as `hexdump -C` shows it, without the closing offset line
// and trailing white space; one line per 16 bytes.
std::string HexDump(const Bytes& b);

}  // namespace qel
