#include "ttyd/priority.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "safefs/safefs.h"

namespace ttyd {
namespace {

namespace fs = std::filesystem;

constexpr int kLowest = 19;
// The kernel's pause between group priority changes for unprivileged callers.
constexpr auto kGroupRetry = std::chrono::milliseconds(100);

// The threads of a process.
std::vector<pid_t> Tasks(pid_t pid) {
  std::vector<pid_t> tids;
  // A process may end while it is looked at: errors end the list.
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    pid_t tid = 0;
    const std::string name = it->path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), tid).ec == std::errc()) tids.push_back(tid);
  }
  return tids;
}

// The processes a thread started.
std::vector<pid_t> Children(pid_t pid, pid_t tid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/children");
  std::vector<pid_t> kids;
  for (pid_t k; f >> k;) kids.push_back(k);
  return kids;
}

// The session a process belongs to, or 0 when it is gone.
pid_t SessionOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold anything; the fields follow its end:
  // state, parent, process group, session.
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream rest(stat.substr(end + 1));
  std::string state;
  pid_t parent = 0, group = 0, session = 0;
  rest >> state >> parent >> group >> session;
  return session;
}

}  // namespace

void FloodWatch::Note(std::size_t n, Clock::time_point now) {
  if (now - start_ >= kWindow) {
    // The window has ended. When the next one ended too, without a byte,
    // the output has calmed whatever came before.
    if (bytes_ < kCalmBytes || now - start_ >= 2 * kWindow) flooding_ = false;
    start_ = now;
    bytes_ = 0;
  }
  bytes_ += n;
  if (!flooding_ && bytes_ >= kBytes) {
    // A flood is noticed as soon as the bytes are there.
    flooding_ = true;
    start_ = now;
    bytes_ = 0;
  }
}

Priorities::Priorities(const net::asio::any_io_executor& ex)
    : normal_([] {
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, 0);
        return errno == 0 ? nice : 0;
      }()),
      retry_(ex) {}

void Priorities::Set(pid_t root, bool low) {
  const int nice = low ? kLowest : normal_;
  std::map<pid_t, pid_t> sessions;  // session: one of its processes here
  std::vector<pid_t> todo{root};
  // A process that appears twice (its id reused while we walk) is not
  // walked again.
  std::vector<pid_t> seen;
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    if (std::find(seen.begin(), seen.end(), pid) != seen.end()) continue;
    seen.push_back(pid);
    for (const pid_t tid : Tasks(pid)) {
      // Returning to our own value needs the room RLIMIT_NICE gives; without
      // it the process stays low, which harms nobody else.
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
      for (const pid_t kid : Children(pid, tid)) todo.push_back(kid);
    }
    if (const pid_t sid = SessionOf(pid)) sessions.emplace(sid, pid);
  }
  for (const auto& [sid, pid] : sessions) groups_.insert_or_assign(pid, low ? kLowest : 0);
  if (!retrying_) SetGroups();
}

void Priorities::SetGroups() {
  retrying_ = false;
  for (auto it = groups_.begin(); it != groups_.end();) {
    const std::string value = std::to_string(it->second);
    const safefs::UniqueFd fd(::open(("/proc/" + std::to_string(it->first) + "/autogroup").c_str(),
                                     O_WRONLY | O_CLOEXEC));
    if (fd.get() >= 0 && ::write(fd.get(), value.data(), value.size()) < 0 && errno == EAGAIN) {
      retrying_ = true;
      retry_.expires_after(kGroupRetry);
      retry_.async_wait([this](net::error_code ec) {
        if (!ec) SetGroups();
      });
      return;
    }
    // Done, or not to be done: the process has gone, or the kernel keeps
    // no groups by session.
    it = groups_.erase(it);
  }
}

}  // namespace ttyd
