// Tasks: runs jobs on threads of their own and waits for them at the end.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace ttlcache::detail {

// Each job gets a thread of its own, so a slow job (an eviction callback
// that talks to the network, say) delays nothing but itself. Finished
// threads are joined on the next Run and by Wait.
class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks();

  // Starts `job` and returns at once. A failure that `job` raises is logged.
  // When no thread can be started, the job runs on the caller's thread.
  void Run(std::function<void()> job);

  // Returns when no job runs any more, including jobs that running jobs
  // started meanwhile.
  void Wait();

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };

  void ReapLocked();

  std::mutex mu_;
  std::condition_variable finished_;
  std::list<Task> tasks_;
};

}  // namespace ttlcache::detail
