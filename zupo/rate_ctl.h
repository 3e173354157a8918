// Rate control: how many requests of one token may be in progress at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

namespace zupo::detail {

class rateCtl {
 public:
  // Starts the thread that forgets tokens unseen for ten minutes.
  explicit rateCtl(std::int64_t limit);
  ~rateCtl();
  rateCtl(const rateCtl&) = delete;
  rateCtl& operator=(const rateCtl&) = delete;

  // Counts a request of the token in; false when `limit` are in progress
  // already. Either way the token was seen now.
  bool add(const std::string& token);
  // Counts a request of the token out.
  void del(const std::string& token);
  // Forgets the tokens last seen more than 600 seconds before `now` (Unix
  // seconds).
  void sweep(std::int64_t now);
  // Requests of the token in progress.
  std::int64_t count(const std::string& token) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> users_;  // count, last seen
  const std::int64_t limit_;
  std::condition_variable_any wake_;
  std::jthread sweeper_;  // last: stopped before the table goes
};

}  // namespace zupo::detail
