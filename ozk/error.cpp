#include "ozk/error.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace ozk {
namespace {

const Frames kNoFrames;

struct Resolved {
  std::string function;
  std::string line;  // the whole "(file:line) function"
};

// Names and source lines of this process's code addresses, from the
// modules' symbol tables and the line table of the one compilation unit an
// address lies in: nothing else of the debug information is read, so the
// first lookup of a process stays cheap.
class Symbolizer {
 public:
  Symbolizer() = default;
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;
  ~Symbolizer() { Close(); }

  // Ends the session and what it has read; the next lookup opens another.
  void Close() {
    const std::lock_guard lock(mu_);
    if (dwfl_) dwfl_end(dwfl_);
    dwfl_ = nullptr;
    opened_ = false;
  }

  Resolved Resolve(const void* addr) {
    std::string function, file;
    int line = 0;
    const std::lock_guard lock(mu_);  // libdwfl is not thread-safe
    Open();
    // Captured addresses are return addresses: the call itself is the byte
    // before, and may lie in other (inlined) code than what follows it.
    const auto a = reinterpret_cast<Dwarf_Addr>(addr) - 1;
    if (Dwfl_Module* mod = dwfl_ ? dwfl_addrmodule(dwfl_, a) : nullptr) {
      if (const char* sym = dwfl_module_addrname(mod, a)) function = Demangle(sym);
      if (!CallSite(mod, a, file, line)) {
        if (Dwfl_Line* l = dwfl_module_getsrc(mod, a)) {
          if (const char* f = dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr)) file = f;
        }
      }
    }
    Resolved r;
    r.function = function;
    r.line = Sprintf("(%s:%d) %s", file.empty() ? std::string("?") : file, line, function);
    return r;
  }

 private:
  // Code inlined into a function reports the line of the outermost call
  // that brought it in, so that the line belongs to the function named.
  static bool CallSite(Dwfl_Module* mod, Dwarf_Addr a, std::string& file, int& line) {
    Dwarf_Addr bias = 0;
    Dwarf_Die* cu = dwfl_module_addrdie(mod, a, &bias);
    if (!cu) return false;
    Dwarf_Die* scopes = nullptr;
    const int n = dwarf_getscopes(cu, a - bias, &scopes);
    const std::unique_ptr<Dwarf_Die, void (*)(void*)> owned(scopes, std::free);
    // Innermost first; the outermost inlined instance is the last one
    // before the function that holds them all.
    int outer = -1;
    for (int i = 0; i < n; ++i) {
      const int tag = dwarf_tag(&scopes[i]);
      if (tag == DW_TAG_subprogram) break;
      if (tag == DW_TAG_inlined_subroutine) outer = i;
    }
    if (outer < 0) return false;
    Dwarf_Attribute at;
    Dwarf_Word callLine = 0, callFile = 0;
    Dwarf_Files* files = nullptr;
    std::size_t count = 0;
    if (dwarf_formudata(dwarf_attr(&scopes[outer], DW_AT_call_line, &at), &callLine) != 0 ||
        dwarf_formudata(dwarf_attr(&scopes[outer], DW_AT_call_file, &at), &callFile) != 0 ||
        dwarf_getsrcfiles(cu, &files, &count) != 0 || callFile >= count)
      return false;
    const char* f = dwarf_filesrc(files, callFile, nullptr, nullptr);
    if (!f) return false;
    file = f;
    line = int(callLine);
    return true;
  }

  static std::string Demangle(const char* sym) {
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(sym, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(sym);
  }

  // Reports this process's modules to a new session, once until Close.
  void Open() {
    if (opened_) return;
    opened_ = true;
    // Our own code carries its debug information; separate debug files of
    // the system's libraries would cost far more to read than their frames
    // are worth (they show by symbol name).
    static const Dwfl_Callbacks callbacks = {
        .find_elf = dwfl_linux_proc_find_elf,
        .find_debuginfo = [](Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word,
                             char**) { return -1; },
        .section_address = nullptr,
        .debuginfo_path = nullptr,
    };
    dwfl_ = dwfl_begin(&callbacks);
    if (dwfl_ && (dwfl_linux_proc_report(dwfl_, ::getpid()) != 0 || dwfl_report_end(dwfl_, nullptr, nullptr) != 0)) {
      dwfl_end(dwfl_);
      dwfl_ = nullptr;
    }
  }

  std::mutex mu_;
  Dwfl* dwfl_ = nullptr;
  bool opened_ = false;
};

// Resolving an address reads debug information; addresses repeat, so keep
// what was found.
class FrameCache {
 public:
  const Resolved& Get(const void* addr) {
    {
      std::shared_lock lock(mu_);
      if (auto it = cache_.find(addr); it != cache_.end()) return it->second;
    }
    Resolved r = symbolizer_.Resolve(addr);
    std::unique_lock lock(mu_);
    return cache_.try_emplace(addr, std::move(r)).first->second;
  }

  void ReleaseDebugInfo() { symbolizer_.Close(); }

 private:
  std::shared_mutex mu_;
  std::unordered_map<const void*, Resolved> cache_;
  Symbolizer symbolizer_;
};

FrameCache& Cache() {
  static FrameCache* cache = new FrameCache;  // lives until exit; frames may be printed late
  return *cache;
}

// Run-time machinery and this library's own frames.
bool Skipped(std::string_view fn) {
  static constexpr std::string_view kPrefixes[] = {
      "ozk::", "std::", "__gnu_cxx::", "boost::stacktrace::", "__libc_", "_start", "__cxa", "_Unwind",
      "__cxxabiv1", "start_thread", "clone",
  };
  if (fn.empty()) return true;
  for (auto p : kPrefixes)
    if (fn.starts_with(p)) return true;
  // A lambda made inside ozk's templates is still ozk's.
  return fn.starts_with("void ozk::") || fn.starts_with("ozk::Err ozk::");
}

// Whether the function named `fn` lies under `prefix`: its name begins with
// it, or a template's return type comes first ("void qel::Log<int>(...)").
// Only a blank outside template brackets ends a return type.
bool UnderPrefix(std::string_view fn, std::string_view prefix) {
  if (fn.starts_with(prefix)) return true;
  int depth = 0;
  for (std::size_t i = 0; i < fn.size() && fn[i] != '('; ++i) {
    if (fn[i] == '<') ++depth;
    else if (fn[i] == '>') --depth;
    else if (fn[i] == ' ' && depth == 0 && fn.substr(i + 1).starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

void ReleaseDebugInfo() { Cache().ReleaseDebugInfo(); }

Frames Frames::Capture(int skip) {
  Frames f;
  // +1 leaves out this function itself.
  boost::stacktrace::stacktrace st(std::size_t(skip + 1), static_cast<std::size_t>(-1));
  f.addrs_.reserve(st.size());
  for (const auto& frame : st) f.addrs_.push_back(frame.address());
  return f;
}

std::vector<std::string> Frames::Lines() const { return Lines({}); }

std::vector<std::string> Frames::Lines(std::span<const std::string_view> alsoSkip) const {
  std::vector<std::string> lines;
  lines.reserve(addrs_.size());
  for (const void* a : addrs_) {
    const Resolved& r = Cache().Get(a);
    if (Skipped(r.function)) continue;
    if (std::ranges::any_of(alsoSkip, [&](std::string_view p) { return UnderPrefix(r.function, p); })) continue;
    lines.push_back(r.line);
  }
  return lines;
}

Err::Err(std::exception_ptr p) : ptr_(std::move(p)) {
  if (!ptr_) return;
  try {
    std::rethrow_exception(ptr_);
  } catch (const std::exception& e) {
    ex_ = &e;  // the object lives as long as ptr_
  } catch (...) {
    *this = Current();
  }
}

Err Err::Current() {
  auto p = std::current_exception();
  if (!p) return {};
  try {
    throw;
  } catch (const std::exception& e) {
    Err err;
    err.ptr_ = p;
    err.ex_ = &e;
    return err;
  } catch (const std::string& s) {
    return Err(Error(s));
  } catch (const std::string_view& s) {
    return Err(Error(std::string(s)));
  } catch (const char* s) {
    return Err(Error(s ? s : "<nil>"));
  } catch (int v) {
    return Err(Error(std::to_string(v)));
  } catch (...) {
    return Err(Error("unknown failure"));
  }
}

const Frames& Err::Where() const {
  if (const auto* e = As<Error>()) return e->Where();
  return kNoFrames;
}

Err Err::Cause() const {
  if (const auto* e = As<Error>()) return e->Cause();
  return {};
}

void Err::Throw() const {
  if (ptr_) std::rethrow_exception(ptr_);
  throw Error("<nil>");
}

// Skips the constructors themselves.
Error::Error(std::string text, Err cause)
    : text_(std::move(text)), cause_(std::move(cause)), where_(Frames::Capture(1)) {}

Error::Error(std::string text, Err cause, Frames where)
    : text_(std::move(text)), cause_(std::move(cause)), where_(std::move(where)) {}

namespace {

// errno texts in lower case, as the system's other error texts are, while
// comparisons with std::errc keep working.
class LowerErrno final : public std::error_category {
 public:
  const char* name() const noexcept override { return "errno"; }
  std::string message(int code) const override {
    std::string m = std::generic_category().message(code);
    if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z')))
      m[0] = char(m[0] - 'A' + 'a');
    return m;
  }
  std::error_condition default_error_condition(int code) const noexcept override {
    return std::generic_category().default_error_condition(code);
  }
};

}  // namespace

const std::error_category& ErrnoCategory() {
  static const LowerErrno category;
  return category;
}

std::system_error SysError(int code, std::string_view what) {
  return std::system_error(code, ErrnoCategory(), std::string(what));
}

}  // namespace ozk
