#include "net/worker_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace net {

// Threads are detached and share this state, so a pool that goes away while
// a task still runs leaves nothing dangling.
struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::size_t max_threads;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stop = false;
};

namespace {

constexpr auto kIdleExit = std::chrono::seconds(20);
constexpr std::size_t kKeepThreads = 2;

void Work(std::shared_ptr<WorkerPool::State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    while (s->tasks.empty() && !s->stop) {
      ++s->idle;
      const bool woke = s->cv.wait_for(lock, kIdleExit, [&] { return !s->tasks.empty() || s->stop; });
      --s->idle;
      if (!woke && s->threads > kKeepThreads) {
        --s->threads;
        return;
      }
    }
    if (s->stop) {
      --s->threads;
      return;
    }
    auto task = std::move(s->tasks.front());
    s->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mu);
  state_->stop = true;
  state_->cv.notify_all();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  state_->tasks.push_back(std::move(task));
  // Idle threads that were woken but have not taken their task yet still
  // count as idle, so more waiting tasks than idle threads need a new one.
  if (state_->tasks.size() > state_->idle && state_->threads < state_->max_threads) {
    ++state_->threads;
    std::thread(Work, state_).detach();
  }
  const bool wake = state_->idle > 0;
  lock.unlock();
  if (wake) state_->cv.notify_one();
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

}  // namespace net
