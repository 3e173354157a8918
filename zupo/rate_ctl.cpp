/*
 * Counts the requests in progress for each token in a map guarded by mu_. add and del move the
 * count and stamp the last-seen time, while a background jthread calls sweep every 60 seconds to
 * drop stale tokens.
 */
#include "zupo/rate_ctl.h"

#include <chrono>

namespace zupo::detail {

namespace {

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

rateCtl::rateCtl(std::int64_t limit)
    : limit_(limit), sweeper_([this](std::stop_token stop) {
        // The mutex only pairs with the condition variable; a stop request wakes the wait through
        // the stop token, the predicate turns true, and the loop ends.
        std::mutex m;
        std::unique_lock lock(m);
        while (!wake_.wait_for(lock, stop, std::chrono::seconds(60), [&] { return stop.stop_requested(); }))
          sweep(unixNow());
      }) {}

rateCtl::~rateCtl() = default;

bool rateCtl::add(const std::string& token) {
  const std::lock_guard lock(mu_);
  auto& [count, seen] = users_[token];
  const bool ok = count < limit_;
  if (ok) ++count;
  seen = unixNow();
  return ok;
}

void rateCtl::del(const std::string& token) {
  const std::lock_guard lock(mu_);
  const auto it = users_.find(token);
  if (it == users_.end()) return;
  // A count of 1 erases the entry instead of leaving 0, so an idle token is forgotten at once.
  if (it->second.first >= 2) --it->second.first;
  else users_.erase(it);
}

void rateCtl::sweep(std::int64_t now) {
  const std::lock_guard lock(mu_);
  std::erase_if(users_, [now](const auto& e) { return now - e.second.second > 600; });
}

std::int64_t rateCtl::count(const std::string& token) const {
  const std::lock_guard lock(mu_);
  const auto it = users_.find(token);
  return it == users_.end() ? 0 : it->second.first;
}

}  // namespace zupo::detail
