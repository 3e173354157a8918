// The browser event channel's dispatcher: an escort's notice for a browser
// window goes to the one subscriber of that window (the page's WebSocket).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace adm {

struct clientEvent {
  std::string ID;       // the client: the browser's guest cookie
  std::string Session;  // the browser window
  std::string Message;
};

// One window's queue, with room for one event. Its reader either waits for
// events or, holding no thread, leaves a receiver that the next event is
// handed to. Once closed it takes nothing more, so that no dispatch ever
// waits for a reader that has gone.
class Subscription {
 public:
  using Receiver = std::function<void(clientEvent)>;

  // Hands the event over: to a waiting receiver, else into the free room,
  // waiting while the room is taken. False, with the event dropped, when
  // the queue is or becomes closed.
  bool Put(clientEvent e);
  // Takes the next event: a queued one at once, on this thread; otherwise
  // `r` is kept and called by the next Put, on the putting thread, so it
  // must not block. One receiver is kept at a time; call Receive again from
  // inside it for the event after.
  void Receive(Receiver r);
  // Takes nothing more: a waiting Put gives up, the kept receiver is dropped.
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::optional<clientEvent> room_;
  Receiver receiver_;
  bool closed_ = false;
};

using SubscriptionRef = std::shared_ptr<Subscription>;

// A new queue for the window, filed under its ID in place of an earlier one
// (which is closed: that subscriber gets no further events).
SubscriptionRef SubscribeEvent(const std::string& session);
// Closes `sub` and takes it off the window's file when it is still the one
// filed there; a newer subscription of the window stays.
void UnsubscribeEvent(const std::string& session, const SubscriptionRef& sub);
// Hands one event to the window's subscriber, waiting while its queue is
// full; with no (open) subscriber the event is dropped.
void NotifyEvent(const std::string& id, const std::string& session, const std::string& message);
// Whether a subscription is filed under the window.
bool HasSubscriber(const std::string& session);

}  // namespace adm
