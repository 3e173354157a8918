/*
 * Holds the process-wide log destination and trace level in atomics, with standard error as the
 * starting writer at level 1. SetLogWriter stores both together, and LogText reads the writer once
 * per call and hands it the whole text.
 */
#include "ozk/logging.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "ozk/error.h"

namespace ozk {
namespace {

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  // Loops until every byte is out, because write may take only part of the text. EINTR retries,
  // while any other error or a zero-byte write drops the rest without reporting it.
  void Write(std::string_view text) override {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(std::size_t(n));
    }
  }

 private:
  int fd_;
};

// SetLogWriter tells these two writers apart from any other writer by their addresses.
FdWriter g_stderr(2);
FdWriter g_stdout(1);

constexpr int kDefaultLevel = 1;
std::atomic<Writer*> g_writer{&g_stderr};
std::atomic<int> g_level{kDefaultLevel};

}  // namespace

Writer* Stderr() { return &g_stderr; }
Writer* Stdout() { return &g_stdout; }

void SetLogWriter(Writer* w) {
  g_writer.store(w);
  // For example, nullptr gives level 0, Stderr() or Stdout() gives 1, and a caller's own writer
  // gives 2.
  g_level.store(w == nullptr ? 0 : (w == &g_stderr || w == &g_stdout) ? kDefaultLevel : 2);
}

int TraceLevel() { return g_level.load(); }

// The text is taken by value so that the newline is appended to this copy and goes out in the same
// Write.
void LogText(std::string text) {
  Writer* w = g_writer.load();
  if (w == nullptr) return;
  if (text.empty() || text.back() != '\n') text += '\n';
  w->Write(text);
}

std::vector<std::string> Trace() { return Frames::Capture(2).Lines(); }

}  // namespace ozk
