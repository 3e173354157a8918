// Processor priority for terminals that flood: a terminal printing without
// pause leaves the processor to those being typed in. Its command and every
// process below it run at the lowest priority while the output floods, and
// at ttyd's own once it calms.
//
// The kernel weighs processes twice: by their nice values among processes
// of one scheduling group, and, where it groups processes by session
// (autogroup), by each session's nice value between the groups. A
// terminal's processes live in sessions of their own (the command's, and
// those its programs start, such as `script`'s), so both are set.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>

#include "net/asio.h"

namespace ttyd {

// Tells a flood from interactive output by how fast the bytes come.
class FloodWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // This many bytes within kWindow make a flood; a window with fewer than
  // kCalmBytes ends it. The gap between the two keeps a terminal printing
  // near the bound from going back and forth.
  static constexpr std::size_t kBytes = 256 << 10;
  static constexpr std::size_t kCalmBytes = 64 << 10;
  static constexpr Clock::duration kWindow = std::chrono::milliseconds(500);

  // Counts `n` output bytes read at `now` (0 when the user typed).
  void Note(std::size_t n, Clock::time_point now);
  // Starts a new window at `now`: the time before, when no output was read
  // on purpose, counts for nothing.
  void Resume(Clock::time_point now) {
    start_ = now;
    bytes_ = 0;
  }
  bool Flooding() const { return flooding_; }

 private:
  Clock::time_point start_{};
  std::size_t bytes_ = 0;
  bool flooding_ = false;
};

// Lowers and restores the priority of process trees, on the executor's
// single thread. The kernel lets an unprivileged caller change a session's
// group priority only a few times a second; a change it refuses for that
// is retried on a timer.
class Priorities {
 public:
  explicit Priorities(const net::asio::any_io_executor& ex);

  // `root` and the processes below it now run at the lowest priority
  // (`low`) or at ours.
  void Set(pid_t root, bool low);

 private:
  void SetGroups();

  const int normal_;              // our nice value, which commands inherit
  std::map<pid_t, int> groups_;   // a process per session: its group's nice value still to set
  net::asio::steady_timer retry_;
  bool retrying_ = false;
};

}  // namespace ttyd
