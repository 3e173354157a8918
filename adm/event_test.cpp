/*
 * Tests the window event dispatcher: in-order delivery to the filed subscriber, dropping events
 * for windows with none, takeover by a later subscription, the one-event room making a dispatch
 * wait, and closing releasing waiting dispatches. Subscriptions are filed by free functions, so
 * each test uses its own window name to keep them apart. The Reader helper re-arms its receiver
 * after every event, so it reads continuously without a thread of its own.
 */
#include "adm/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace adm {
namespace {

using namespace std::chrono_literals;

// A reader that holds no thread: it keeps a receiver armed and notes each
// event it is handed. It ends its subscription when it goes.
class Reader {
 public:
  // Arming in the constructor matters when the room already holds an event: Receive then hands it
  // over at once, on this thread.
  Reader(std::string session, SubscriptionRef sub) : session_(std::move(session)), sub_(std::move(sub)) { Arm(); }
  explicit Reader(const std::string& session) : Reader(session, SubscribeEvent(session)) {}
  // Removes the subscription from the window's file only when it is still the one filed there, so
  // a reader built on an older subscription leaves a newer one in place.
  ~Reader() { UnsubscribeEvent(session_, sub_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Waits until `n` events have come (generous bound).
  std::vector<clientEvent> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    // The bound turns a missing event into a failed size check rather than a hang.
    got_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<clientEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void Arm() {
    // The receiver runs on the putting thread, so it only records the event and re-arms. Only one
    // receiver is kept at a time, so without Arm no further event would arrive.
    sub_->Receive([this](clientEvent e) {
      {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(e));
      }
      got_.notify_all();
      // Called after mu_ is released, because a queued event makes Receive call the receiver again
      // straight away on this thread.
      Arm();
    });
  }

  std::string session_;
  SubscriptionRef sub_;
  std::mutex mu_;
  std::condition_variable got_;
  std::vector<clientEvent> events_;
};

std::vector<std::string> Messages(const std::vector<clientEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Message);
  return out;
}

TEST(EventDispatcher, HandsEventsToTheWindowsSubscriberInOrder) {
  Reader reader("win-order");
  NotifyEvent("cookie-1", "win-order", "web1");
  NotifyEvent("cookie-1", "win-order", "");
  // Filed under another window, so WaitFor(2) sees exactly the two events above.
  NotifyEvent("cookie-1", "win-other", "elsewhere");
  const auto got = reader.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "cookie-1");
  EXPECT_EQ(got[0].Session, "win-order");
  EXPECT_EQ(Messages(got), (std::vector<std::string>{"web1", ""}));
}

TEST(EventDispatcher, DropsEventsForAWindowWithoutSubscriber) {
  EXPECT_FALSE(HasSubscriber("win-nobody"));
  // No subscriber is filed, so the event is dropped and the later reader never sees it.
  NotifyEvent("c", "win-nobody", "lost");  // returns at once
  Reader reader("win-nobody");
  NotifyEvent("c", "win-nobody", "kept");
  EXPECT_EQ(Messages(reader.WaitFor(1)), (std::vector<std::string>{"kept"}));
}

TEST(EventDispatcher, ALaterSubscriptionTakesTheWindowOver) {
  auto first = SubscribeEvent("win-twice");
  Reader early("win-twice", first);
  // Subscribing again closes `first`, which drops early's armed receiver.
  Reader late("win-twice");
  EXPECT_TRUE(first->Closed());
  NotifyEvent("c", "win-twice", "web2");
  EXPECT_EQ(Messages(late.WaitFor(1)), (std::vector<std::string>{"web2"}));
  EXPECT_TRUE(early.Events().empty());
}

TEST(EventDispatcher, TheEndOfAnOlderSubscriberLeavesTheNewerFiled) {
  auto older = SubscribeEvent("win-end");
  auto newer = SubscribeEvent("win-end");
  Reader reader("win-end", newer);
  // `older` is no longer filed, so this only closes it.
  UnsubscribeEvent("win-end", older);
  ASSERT_TRUE(HasSubscriber("win-end"));
  NotifyEvent("c", "win-end", "still here");
  EXPECT_EQ(Messages(reader.WaitFor(1)), (std::vector<std::string>{"still here"}));

  UnsubscribeEvent("win-end", newer);
  EXPECT_FALSE(HasSubscriber("win-end"));
  EXPECT_TRUE(newer->Closed());
}

// The queue has room for one event: a second dispatch waits until the
// reader takes the first.
TEST(EventDispatcher, ADispatchWaitsWhileTheQueueIsFull) {
  auto sub = SubscribeEvent("win-full");
  // With no receiver armed, "one" takes the room and the next dispatch has to wait.
  NotifyEvent("c", "win-full", "one");
  auto second = std::async(std::launch::async, [] { NotifyEvent("c", "win-full", "two"); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  // Arming takes "one" from the room at once, which frees it for the waiting "two".
  Reader reader("win-full", sub);
  EXPECT_EQ(Messages(reader.WaitFor(2)), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
}

// A reader that has gone never holds a dispatch up, whether it ends through
// UnsubscribeEvent while a dispatch waits or closes its queue first.
TEST(EventDispatcher, AGoneReaderReleasesDispatches) {
  auto sub = SubscribeEvent("win-gone");
  NotifyEvent("c", "win-gone", "never read");
  auto waiting = std::async(std::launch::async, [] { NotifyEvent("c", "win-gone", "blocked"); });
  ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  // Closing makes the blocked Put give up, and "blocked" is dropped.
  UnsubscribeEvent("win-gone", sub);
  EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(HasSubscriber("win-gone"));

  auto closed = SubscribeEvent("win-closed");
  NotifyEvent("c", "win-closed", "fills the room");
  closed->Close();
  // The room is still full, but the queue is closed, so this dispatch returns instead of waiting.
  auto after = std::async(std::launch::async, [] { NotifyEvent("c", "win-closed", "dropped"); });
  EXPECT_EQ(after.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(HasSubscriber("win-closed"));
}

TEST(EventDispatcher, ASubscriptionClosedTakesNothing) {
  auto sub = SubscribeEvent("win-shut");
  sub->Close();
  EXPECT_FALSE(sub->Put(clientEvent{"c", "win-shut", "x"}));
  bool called = false;
  // A closed queue drops the receiver without calling it.
  sub->Receive([&](clientEvent) { called = true; });
  EXPECT_FALSE(called);
  UnsubscribeEvent("win-shut", sub);
}

}  // namespace
}  // namespace adm
