// Pool: recycled objects of one type, shared by the whole process. Each
// thread keeps a few of its own, so that a request that takes an object
// and gives it back on the same thread needs no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace vusk::internal {

template <class T>
class Pool {
 public:
  // An idle object, or null when there is none.
  std::unique_ptr<T> Take() {
    auto& local = Local();
    if (!local.empty()) {
      std::unique_ptr<T> t = std::move(local.back());
      local.pop_back();
      return t;
    }
    const std::lock_guard lock(mu_);
    if (shared_.empty()) return nullptr;
    std::unique_ptr<T> t = std::move(shared_.back());
    shared_.pop_back();
    return t;
  }

  // Keeps an object for reuse; beyond the limits it is destroyed.
  void Put(std::unique_ptr<T> t) {
    auto& local = Local();
    if (local.size() < kLocal) {
      local.push_back(std::move(t));
      return;
    }
    const std::lock_guard lock(mu_);
    if (shared_.size() < kShared) shared_.push_back(std::move(t));
  }

 private:
  static constexpr std::size_t kLocal = 8;
  static constexpr std::size_t kShared = 1024;

  // One list per thread and type: every type has one pool.
  static std::vector<std::unique_ptr<T>>& Local() {
    thread_local std::vector<std::unique_ptr<T>> local;
    return local;
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<T>> shared_;
};

}  // namespace vusk::internal
