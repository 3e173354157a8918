// Where the assertion library writes: a process-wide writer and the level at
// which Catch reports (0 nothing, 1 the error text, 2 text and stack frames).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ozk/format.h"

namespace ozk {

// A destination that takes whole texts; each Write is one record or line
// group and must be safe to call from several threads.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view text) = 0;
};

// The process's standard error and standard output as writers.
Writer* Stderr();
Writer* Stdout();

// Sets the writer and with it the trace level: 0 for none, 1 for standard
// error or output, 2 for any other writer.
void SetLogWriter(Writer* w);
int TraceLevel();

// Writes one text in one write; a newline is added when missing.
void LogText(std::string text);

// Formats and writes a line; without arguments the text is written as it is.
template <class... A>
void Log(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) LogText(std::string(format));
  else LogText(Sprintf(format, args...));
}

// The current call stack as "(file:line) function" lines, innermost first,
// starting at the caller of Trace's caller and leaving out run-time and ozk
// frames.
std::vector<std::string> Trace();

}  // namespace ozk
