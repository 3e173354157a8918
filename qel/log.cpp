/*
 * Routes records from Log and Writer to one process-wide handler. Both build attributes and call
 * detail::emit, which moves placeholder attributes into the message, picks the call-stack level
 * from a text "trace" attribute or the default, captures frames and hands a timestamped LogItem to
 * the current handler, or to the standard error stream when none is set. InitLogging chooses that
 * handler from the configuration and falls back to the temporary directory when the log directory
 * refuses permission; onErr makes the same move when a later write is refused. The handler pointer
 * is copied and replaced under a mutex, so each record sees one handler while another thread swaps
 * it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>

#include "qel/internal.h"
#include "qel/qel.h"

namespace qel {
namespace {

// Frames of this library are left out of call stacks, like ozk's own.
constexpr std::string_view kOwnFrames[] = {"qel::"};

// Process-wide state. It is never destroyed, so that threads that still log
// while the process exits find it intact.
struct State {
  std::mutex mu;  // guards handler; held only to copy or replace the pointer
  std::shared_ptr<Handler> handler;
  std::atomic<bool> debug{false};
  std::atomic<int> level{0};
};

State& state() {
  static State* s = new State;
  return *s;
}

class stderrHandler final : public Handler {
 public:
  void Emit(LogItem& item) override {
    {
      // The exclusive lock ends with this block, before Text, because Flush takes the same mutex
      // shared.
      std::unique_lock lock(item.mu);
      item.Attr.erase("basename");
    }
    (void)writeAll(STDERR_FILENO, item.Text());
  }
};

// Copies the text between matches into a new string and leaves s untouched when nothing matches.
// Example: s "a{{x}}b{{x}}", from "{{x}}", to "1" gives "a1b1".
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, start)) {
    out.append(s, start, pos - start);
    out.append(to);
    start = pos + from.size();
  }
  if (start == 0) return;
  out.append(s, start);
  s = std::move(out);
}

bool wordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Names of the placeholders {{name}} in `mesg`, in order of appearance.
std::vector<std::string> placeholders(std::string_view mesg) {
  std::vector<std::string> names;
  std::size_t i = 0;
  // A candidate needs at least one word character after the opening braces, followed at once by
  // the closing ones; otherwise the scan moves on one byte. So "{{{x}}}" fails at 0, since the
  // third brace is no word character, and matches "{{x}}" at 1. Names may repeat.
  while ((i = mesg.find("{{", i)) != std::string_view::npos) {
    std::size_t j = i + 2;
    while (j < mesg.size() && wordChar(mesg[j])) ++j;
    if (j > i + 2 && mesg.substr(j, 2) == "}}") {
      names.emplace_back(mesg.substr(i + 2, j - i - 2));
      i = j + 2;
    } else {
      ++i;
    }
  }
  return names;
}

// Moves the attributes named by placeholders into the message. Each match
// replaces every occurrence of its placeholder in the message as it is then.
void substitute(std::string& mesg, Attrs& attrs) {
  if (mesg.find("{{") == std::string::npos) return;
  // A repeated name finds its attribute already erased and is skipped; the first replaceAll
  // already filled every occurrence.
  for (const auto& name : placeholders(mesg)) {
    const auto it = attrs.find(name);
    if (it == attrs.end()) continue;
    // Only text, lists and bytes give a replacement; other kinds are still erased below but leave
    // the placeholder as it was. Lists join with LF, bytes become hex digits, e.g. de ad 01 gives
    // "dead01".
    std::optional<std::string> text;
    if (const auto* s = std::get_if<std::string>(&it->second)) {
      text = *s;
    } else if (const auto* l = std::get_if<Lines>(&it->second)) {
      std::string joined;
      for (std::size_t k = 0; k < l->size(); ++k) joined += (k ? "\n" : "") + (*l)[k];
      text = std::move(joined);
    } else if (const auto* b = std::get_if<Bytes>(&it->second)) {
      text = detail::hexDigits(*b);
    }
    attrs.erase(it);
    if (text) replaceAll(mesg, "{{" + name + "}}", *text);
  }
}

void deliver(LogItem& item) {
  // The handler is copied out first, so Emit runs without the state lock and keeps its handler
  // alive if SetHandler replaces it meanwhile. Without one the record goes out whole, basename
  // included.
  if (auto h = CurrentHandler()) {
    h->Emit(item);
    return;
  }
  (void)writeAll(STDERR_FILENO, item.Text());
}

}  // namespace

namespace detail {

void emit(std::string mesg, Attrs attrs) {
  // Substitution runs first, so a trace placeholder consumes the trace attribute before the level
  // is read.
  substitute(mesg, attrs);
  int level = state().level.load(std::memory_order_relaxed);
  // Only a text trace counts: "0" to "2" override the default level, other text is removed without
  // effect, and a trace of another kind stays as an ordinary attribute.
  if (const auto it = attrs.find("trace"); it != attrs.end()) {
    if (const auto* s = std::get_if<std::string>(&it->second)) {
      if (*s == "0" || *s == "1" || *s == "2") level = (*s)[0] - '0';
      attrs.erase(it);
    }
  }
  if (level > 0) {
    Lines frames = ozk::Frames::Capture().Lines(kOwnFrames);
    // Level 1 keeps only the innermost frame outside this library, the caller of Log; level 2
    // keeps all; the result replaces any callstack attribute the caller passed.
    if (level == 1 && frames.size() > 1) frames.resize(1);
    attrs.insert_or_assign("callstack", std::move(frames));
  }
  LogItem item(std::chrono::system_clock::now(), std::move(mesg), std::move(attrs));
  deliver(item);
}

}  // namespace detail

// Calls write until every byte is out, since it may take fewer; EINTR retries, and any other
// failure returns at once with part of the text already written.
ozk::Err writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ozk::SysError(errno, "write");
    }
    text.remove_prefix(std::size_t(n));
  }
  return {};
}

bool isPermission(const ozk::Err& err) {
  const auto* e = err.As<std::system_error>();
  return e != nullptr &&
         (e->code() == std::errc::permission_denied || e->code() == std::errc::operation_not_permitted);
}

// Returns false for no error and true otherwise, after printing the error. On a permission error
// the current handler is closed and replaced by a rotated one in $TMPDIR or /tmp with the default
// size and count; if that fails no handler is left, so records reach the standard error stream.
// Other errors are followed by the call stack, three spaces in.
bool onErr(const ozk::Err& err) {
  if (!err) return false;
  (void)writeAll(STDERR_FILENO, ozk::Sprintf("ERROR: qel: %v\n", err.Text()));
  if (isPermission(err)) {
    if (auto h = CurrentHandler()) (void)h->Close();
    const char* tmp = std::getenv("TMPDIR");
    auto [moved, failed] = RotatedHandler(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", 0, 0);
    SetHandler(failed ? nullptr : std::move(moved));
  } else {
    std::string stack;
    for (const auto& line : ozk::Frames::Capture().Lines(kOwnFrames)) stack += "   " + line + "\n";
    (void)writeAll(STDERR_FILENO, stack);
  }
  return true;
}

std::shared_ptr<Handler> StderrHandler() {
  // One instance for the whole process, so CurrentHandler can be compared against it.
  static const auto* h = new std::shared_ptr<Handler>(std::make_shared<stderrHandler>());
  return *h;
}

std::shared_ptr<Handler> CurrentHandler() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.handler;
}

void SetHandler(std::shared_ptr<Handler> h) {
  State& s = state();
  std::unique_lock lock(s.mu);
  std::swap(s.handler, h);
  lock.unlock();  // the old handler may end here, outside the lock
}

namespace {

// Makes `path` absolute, creates it and proves that files can be made in it.
std::pair<std::string, ozk::Err> checkPath(const std::string& path) {
  namespace fs = std::filesystem;
  // Every exception, from std::filesystem or the SysErrors thrown below, becomes the returned
  // error with an empty path.
  try {
    const std::string dir = fs::absolute(path).lexically_normal().string();
    // Fails when a part of the path is a regular file or may not be created.
    fs::create_directories(dir);
    std::random_device rd;
    for (int attempt = 0;; ++attempt) {
      const std::string probe = dir + "/.qel_permission_" + std::to_string(rd());
      // O_EXCL makes sure a new file is created rather than an existing one reused, O_NOFOLLOW
      // refuses a symbolic link, and a name collision retries with a new random number up to ten
      // more times.
      const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0 && errno == EEXIST && attempt < 10) continue;
      if (fd < 0) throw ozk::SysError(errno, "open " + probe);
      ::close(fd);
      // The probe is removed so only log files remain in the directory.
      if (::unlink(probe.c_str()) < 0) throw ozk::SysError(errno, "remove " + probe);
      return {dir, {}};
    }
  } catch (...) {
    return {{}, ozk::Err::Current()};
  }
}

}  // namespace

ozk::Err InitLogging(const LogConfig* config) {
  // Without a config, debug is on and the empty Path selects the standard error stream.
  const LogConfig cfg = config != nullptr ? *config : LogConfig{.Debug = true};
  std::shared_ptr<Handler> handler;
  if (cfg.Path.empty()) {
    handler = StderrHandler();
  } else if (auto [dir, err] = checkPath(cfg.Path); err) {
    // Only a permission failure falls back; any other error, such as a path naming a regular file,
    // is returned whatever Debug says.
    if (!isPermission(err)) return err;
    // A process that may not write the log directory (an escort beside its
    // root greeter) logs into $TMPDIR/log instead.
    const char* tmp = std::getenv("TMPDIR");
    const auto [alt, denied] = checkPath(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    if (denied) return denied;
    // The temporary directory itself receives the logs, not a subdirectory of it.
    auto [moved, failed] = RotatedHandler(alt, cfg.Split, cfg.Keep);
    if (failed) return failed;
    handler = std::move(moved);
  } else {
    auto [rotated, failed] = RotatedHandler(dir, cfg.Split, cfg.Keep);
    if (failed) return failed;
    handler = std::move(rotated);
  }
  // The flags are stored after the handler; the level clamps to 2, so Trace 7 acts as 2.
  SetHandler(std::move(handler));
  state().debug.store(cfg.Debug);
  state().level.store(std::min<int>(cfg.Trace, 2));
  return {};
}

WriterOption WithDebug(bool debug) {
  return [debug](writerConfig& c) { c.debug = debug; };
}

WriterOption WithTrace(std::uint8_t level) {
  return [level](writerConfig& c) { c.trace = level; };
}

Writer NewWriter(const std::vector<WriterOption>& options) {
  writerConfig c;
  for (const auto& o : options) o(c);
  return Writer(std::move(c));
}

// The level is stored as text so emit parses it like a caller's trace; the attributes go in
// afterwards, so WithAttr("trace", ...) overrides WithTrace.
Writer::Writer(writerConfig config) : dbg_(config.debug) {
  if (config.trace != 0) arg_.insert_or_assign("trace", std::to_string(config.trace));
  for (auto& [name, value] : config.attrs) arg_.insert_or_assign(name, std::move(value));
  buf_.reserve(256);
}

void Writer::line(std::string_view text) {
  // A debug writer drops lines while the global flag is off, checked per line, so a later
  // InitLogging with Debug turns it on. arg_ is copied per line because emit consumes placeholder
  // attributes.
  if (dbg_ && !state().debug.load(std::memory_order_relaxed)) return;
  detail::emit(std::string(text), arg_);
}

void Writer::Write(std::string_view bytes) {
  // The mutex keeps the lines of concurrent callers whole and in each call's order.
  std::lock_guard lock(mu_);
  if (buf_.empty()) {
    // The usual case: whole lines, taken straight from the caller's text.
    for (auto lf = bytes.find('\n'); lf != std::string_view::npos; lf = bytes.find('\n')) {
      line(bytes.substr(0, lf));
      bytes.remove_prefix(lf + 1);
    }
    // The text after the last LF, possibly empty, waits in buf_.
    buf_.append(bytes);
    return;
  }
  // Example: buf_ "x" and bytes "y\nz\r\n\n" give lines "xy", "z\r" and "", after which buf_ is
  // empty; CR is kept.
  buf_.append(bytes);
  std::size_t start = 0;
  for (auto lf = buf_.find('\n'); lf != std::string::npos; lf = buf_.find('\n', start)) {
    line(std::string_view(buf_).substr(start, lf - start));
    start = lf + 1;
  }
  buf_.erase(0, start);
}

void Writer::Flush() {
  std::lock_guard lock(mu_);
  // With nothing pending nothing is emitted, so a second Flush is silent.
  if (buf_.empty()) return;
  line(buf_);
  buf_.clear();
}

}  // namespace qel
