#include "adm/event.h"

#include <map>
#include <utility>

namespace adm {

bool Subscription::Put(clientEvent e) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || !room_; });
  if (closed_) return false;
  if (receiver_) {
    Receiver r = std::exchange(receiver_, nullptr);
    lock.unlock();
    r(std::move(e));
    return true;
  }
  room_ = std::move(e);
  return true;
}

void Subscription::Receive(Receiver r) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  if (!room_) {
    receiver_ = std::move(r);
    return;
  }
  clientEvent e = std::move(*room_);
  room_.reset();
  lock.unlock();
  changed_.notify_all();
  r(std::move(e));
}

void Subscription::Close() {
  Receiver dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    room_.reset();
    dropped = std::exchange(receiver_, nullptr);
  }
  changed_.notify_all();
}

bool Subscription::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

namespace {

// The process's dispatcher. Its lock covers the file and the hand-over of
// an event, so the events of one window arrive in the order of dispatch.
struct eventDispatcher {
  std::mutex mu;
  std::map<std::string, SubscriptionRef, std::less<>> subs;
};

eventDispatcher& dispatcher() {
  static eventDispatcher d;
  return d;
}

}  // namespace

SubscriptionRef SubscribeEvent(const std::string& session) {
  auto sub = std::make_shared<Subscription>();
  SubscriptionRef earlier;
  {
    auto& d = dispatcher();
    std::lock_guard lock(d.mu);
    earlier = std::exchange(d.subs[session], sub);
  }
  if (earlier) earlier->Close();
  return sub;
}

void UnsubscribeEvent(const std::string& session, const SubscriptionRef& sub) {
  // Closed first: a dispatch that waits on it holds the lock.
  sub->Close();
  auto& d = dispatcher();
  std::lock_guard lock(d.mu);
  if (auto it = d.subs.find(session); it != d.subs.end() && it->second == sub) d.subs.erase(it);
}

void NotifyEvent(const std::string& id, const std::string& session, const std::string& message) {
  auto& d = dispatcher();
  std::lock_guard lock(d.mu);
  auto it = d.subs.find(session);
  if (it == d.subs.end()) return;
  // A subscriber closed by its reader leaves the file with its first miss.
  if (!it->second->Put(clientEvent{id, session, message})) d.subs.erase(it);
}

bool HasSubscriber(const std::string& session) {
  auto& d = dispatcher();
  std::lock_guard lock(d.mu);
  return d.subs.contains(session);
}

}  // namespace adm
