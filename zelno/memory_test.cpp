#include "zelno/memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Resident anonymous memory of this process, in KiB.
long RssAnonKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Many small blocks, as a process's start-up leaves them, freed while a
// later block stays: the allocator keeps their pages until it is told.
TEST(ReturnFreedMemory, GivesFreedPagesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator holds freed memory in quarantine";
#endif
  constexpr int kBlocks = 32 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::make_unique<char[]>(1024));
    blocks.back()[0] = char(i);
  }
  auto pin = std::make_unique<char[]>(1024);
  pin[0] = 1;
  blocks.clear();
  blocks.shrink_to_fit();
  const long before = RssAnonKiB();
  zelno::ReturnFreedMemory();
  const long after = RssAnonKiB();
  EXPECT_LT(after, before - 16 * 1024) << "before " << before << " KiB, after " << after << " KiB";
}

}  // namespace
