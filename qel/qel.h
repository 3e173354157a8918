// The logging library: records with named attributes in one text form,
// written to rotated log files or the standard error stream.
//
//   qel::Log("upload finished", "addr", addr, "name", name);
//   qel::Log("user {{who}} left", "who", login);  // the attribute moves into the message
//
// There are no levels. A record may carry the attribute "trace" ("0", "1",
// "2") to choose its call-stack level, and "basename" to choose its log file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ozk/error.h"
#include "ozk/logging.h"
#include "qel/item.h"
#include "qel/value.h"

namespace qel {

// The `logging` record of the configuration file.
struct LogConfig {
  std::string Path;          // log directory; empty: the standard error stream
  std::int64_t Split = 0;    // rotation size in bytes; 0 or less: 10 MiB
  int Keep = 0;              // files of one log kept, the open one included; 0 or less: 10
  bool Debug = false;        // debug writers log; directory failures are returned
  std::uint8_t Trace = 0;    // default call-stack level; above 2 counts as 2
};

// A record's destination.
class Handler {
 public:
  virtual ~Handler() = default;
  // Delivers a finished record; it is complete in its output on return.
  virtual void Emit(LogItem& item) = 0;
  // Releases what the handler holds; records emitted later still go out.
  virtual ozk::Err Close() { return {}; }
};

// Writes to the standard error stream, without the attribute "basename".
std::shared_ptr<Handler> StderrHandler();

// Log files in `dir`, one per base name, rotated at `split` bytes, `keep`
// files per log.
std::pair<std::shared_ptr<Handler>, ozk::Err> RotatedHandler(const std::string& dir, std::int64_t split, int keep);

// Chooses the handler, the debug flag and the default call-stack level.
// Without a config: debug on, the standard error stream.
ozk::Err InitLogging(const LogConfig* config);

// The current handler; null until InitLogging (records then go to the
// standard error stream with all their attributes).
std::shared_ptr<Handler> CurrentHandler();
// Replaces the current handler; safe while other threads log.
void SetHandler(std::shared_ptr<Handler> h);

namespace detail {
// Makes a record of `mesg` and `attrs` and emits it: placeholders, level,
// call stack, time.
void emit(std::string mesg, Attrs attrs);

inline void parse(Attrs&) {}
template <class N>
void parse(Attrs&, const N&) {}  // a name without a value is ignored
template <class N, class V, class... R>
void parse(Attrs& attrs, const N& name, const V& value, const R&... rest) {
  if constexpr (std::is_same_v<N, const char*> || std::is_same_v<N, char*>) {
    if (name == nullptr) {
      attrs.insert_or_assign("!BADKEY", std::string("<nil>"));
      return;
    }
  }
  if constexpr (ozk::StringLike<N>) {
    attrs.insert_or_assign(std::string(std::string_view(name)), stringify(value));
    parse(attrs, rest...);
  } else {
    attrs.insert_or_assign("!BADKEY", stringify(name));
  }
}
}  // namespace detail

// Makes and emits one record: `args` alternate between attribute names
// (text) and values. A name that is not text ends the list and is kept as
// "!BADKEY"; a later pair of the same name wins.
// Never inlined: the caller's own frame must show in the call stack.
template <class... A>
[[gnu::noinline]] void Log(std::string_view mesg, const A&... args) {
  Attrs attrs;
  detail::parse(attrs, args...);
  detail::emit(std::string(mesg), std::move(attrs));
}

// Settings of a new Writer.
struct writerConfig {
  bool debug = false;
  Attrs attrs;
  std::uint8_t trace = 0;  // 0: not set
};
using WriterOption = std::function<void(writerConfig&)>;

WriterOption WithDebug(bool debug);
WriterOption WithTrace(std::uint8_t level);
template <class V>
WriterOption WithAttr(std::string name, const V& value) {
  return [name = std::move(name), v = stringify(value)](writerConfig& c) { c.attrs.insert_or_assign(name, v); };
}

// A line-oriented stream: every line written becomes one record with the
// writer's attributes. It is the assertion library's output.
class Writer final : public ozk::Writer {
 public:
  explicit Writer(writerConfig config);

  // Takes all of `bytes`; each complete line is emitted now, a last line
  // without LF waits for the next Write or Flush.
  void Write(std::string_view bytes) override;
  // Emits the pending line, if any.
  void Flush();

 private:
  void line(std::string_view text);

  Attrs arg_;
  std::string buf_;
  bool dbg_;
  std::mutex mu_;
};

// A writer with `options` applied in order; without any, no attributes and
// not a debug writer.
Writer NewWriter(const std::vector<WriterOption>& options = {});

}  // namespace qel
