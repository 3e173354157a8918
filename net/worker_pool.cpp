#include "net/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

namespace net {

using Clock = std::chrono::steady_clock;

// Threads share this state, so a pool that goes away while a task still
// runs leaves nothing dangling; threads that end are joined later.
struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable cv;       // workers wait here
  std::condition_variable monitor;  // the monitor waits here
  std::condition_variable exited;   // the pool's destructor waits here
  std::deque<std::pair<std::function<void()>, Clock::time_point>> tasks;
  std::size_t max_threads;
  std::size_t eager;  // threads started without delay
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::uint64_t done = 0;  // tasks finished
  bool monitor_running = false;
  bool monitor_waiting = false;  // the monitor sleeps until told that tasks wait
  bool stop = false;
  std::map<std::thread::id, std::thread> running;
  std::vector<std::thread> ended;  // to be joined

  // Called by a thread about to return, with the lock held.
  void Retire() {
    auto it = running.find(std::this_thread::get_id());
    if (it == running.end()) return;  // detached by the pool's end
    ended.push_back(std::move(it->second));
    running.erase(it);
    exited.notify_all();
  }
  // Joins ended threads; they need no lock on their way out.
  void JoinEnded() {
    for (auto& t : ended) t.join();
    ended.clear();
  }
};

namespace {

constexpr auto kIdleExit = std::chrono::seconds(20);
// A task that waited this long while every thread was busy and none
// finished a task (likely all blocked in handlers) gets a new thread; so
// does one that waited kLate whatever the others did.
constexpr auto kStarved = std::chrono::milliseconds(2);
constexpr auto kLate = std::chrono::milliseconds(50);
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
        s->Retire();
        return;
      }
    }
    if (s->stop) {
      --s->threads;
      s->Retire();
      return;
    }
    auto task = std::move(s->tasks.front().first);
    s->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    ++s->done;
  }
}

void Spawn(const std::shared_ptr<WorkerPool::State>& s, void (*body)(std::shared_ptr<WorkerPool::State>)) {
  s->JoinEnded();
  std::thread t([body, s] {
    body(s);
    OPENSSL_thread_stop();  // handlers use OpenSSL; its per-thread state goes with the thread
  });
  const auto id = t.get_id();
  s->running.emplace(id, std::move(t));
}

void SpawnWorker(const std::shared_ptr<WorkerPool::State>& s) {
  ++s->threads;
  Spawn(s, Work);
}

// Adds threads while tasks wait too long; few threads keep context switches
// down when handlers are quick, more come when they block.
void Monitor(std::shared_ptr<WorkerPool::State> s) {
  std::unique_lock lock(s->mu);
  std::uint64_t seen = s->done;
  while (!s->stop) {
    if (s->tasks.empty()) {
      s->monitor_waiting = true;
      s->monitor.wait(lock);
      s->monitor_waiting = false;
      seen = s->done;
      continue;
    }
    const auto waited = Clock::now() - s->tasks.front().second;
    const bool stuck = s->done == seen;
    seen = s->done;
    if (waited >= (stuck ? kStarved : kLate) && s->idle == 0 && s->threads < s->max_threads) {
      SpawnWorker(s);
      s->tasks.front().second = Clock::now();  // give the new thread its time
    }
    s->monitor.wait_for(lock, kStarved);
  }
  s->monitor_running = false;
  s->Retire();
}

}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads) : state_(std::make_shared<State>()) {
  state_->max_threads = std::max<std::size_t>(max_threads, 1);
  // One thread per core for quick handlers: more only contend for the
  // queue. Handlers that block get theirs from the monitor.
  state_->eager = std::min<std::size_t>(state_->max_threads, std::max(2u, std::thread::hardware_concurrency()));
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mu);
  state_->stop = true;
  state_->cv.notify_all();
  state_->monitor.notify_all();
  // A task that ends the pool finishes alone, and so does one still
  // running after a while; idle threads end at once.
  if (auto self = state_->running.find(std::this_thread::get_id()); self != state_->running.end()) {
    self->second.detach();
    state_->running.erase(self);
  }
  state_->exited.wait_for(lock, std::chrono::seconds(1), [&] { return state_->running.empty(); });
  for (auto& [id, t] : state_->running) t.detach();
  state_->running.clear();
  std::vector<std::thread> ended = std::move(state_->ended);
  lock.unlock();
  for (auto& t : ended) t.join();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  state_->tasks.emplace_back(std::move(task), Clock::now());
  // Idle threads take waiting tasks one each; a burst beyond them needs
  // more threads, now or from the monitor.
  if (state_->idle >= state_->tasks.size()) {
    lock.unlock();
    state_->cv.notify_one();
    return;
  }
  if (state_->idle > 0) state_->cv.notify_one();
  if (state_->threads < state_->eager) {
    SpawnWorker(state_);
    return;
  }
  if (!state_->monitor_running) {
    state_->monitor_running = true;
    Spawn(state_, Monitor);
    return;
  }
  // While tasks wait the monitor looks again by itself within kStarved.
  if (!state_->monitor_waiting) return;
  lock.unlock();
  state_->monitor.notify_one();
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

}  // namespace net
