#include "zelno/memory.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cstddef>

#include "ozk/error.h"

namespace zelno {

void ReturnFreedMemory() {
  // An error printed with its frames leaves the debug information it read.
  ozk::ReleaseDebugInfo();
  // The executables link jemalloc (tests and sanitizer builds may not),
  // which keeps freed pages for reuse and purges them only as it
  // allocates, so an idle process would hold them for good.
  using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
  if (const auto mallctl = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"))) {
    mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // 4096: every arena
    return;
  }
  ::malloc_trim(0);
}

}  // namespace zelno
