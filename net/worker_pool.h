// A bounded pool of threads for blocking work: request handlers never run
// on the I/O threads. Threads start when work waits and none is idle, up to
// a maximum, and end after a while without work.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace net {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a pool thread; tasks wait in order while all threads are
  // busy. A task must not throw.
  void Submit(std::function<void()> task);

  std::size_t Threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace net
