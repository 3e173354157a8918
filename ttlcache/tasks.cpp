#include "ttlcache/tasks.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "ozk/catch.h"

namespace ttlcache::detail {

Tasks::~Tasks() { Wait(); }

void Tasks::Run(std::function<void()> job) {
  // Shared so that the job survives a thread that fails to start.
  auto shared = std::make_shared<const std::function<void()>>(std::move(job));
  {
    std::lock_guard lock(mu_);
    ReapLocked();
    auto task = tasks_.emplace(tasks_.end());
    try {
      // The thread marks itself done under mu_, so it cannot get there
      // before its Task holds it.
      task->thread = std::thread([this, task, shared] {
        ozk::CatchLog(*shared);
        std::lock_guard lock(mu_);
        task->done = true;
        finished_.notify_all();
      });
      return;
    } catch (const std::system_error&) {
      tasks_.erase(task);
    }
  }
  ozk::CatchLog(*shared);
}

void Tasks::Wait() {
  std::unique_lock lock(mu_);
  finished_.wait(lock, [&] { return std::ranges::all_of(tasks_, &Task::done); });
  ReapLocked();
}

void Tasks::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // A done thread needs mu_ no more: joining under it cannot block.
    it->thread.join();
    it = tasks_.erase(it);
  }
}

}  // namespace ttlcache::detail
