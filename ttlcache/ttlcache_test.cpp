#include "ttlcache/ttlcache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ttlcache {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using StrCache = Cache<std::string, int>;
using StrEntry = StrCache::Entry;

struct Event {
  Reason reason;
  std::string key;
  int value;
  bool operator==(const Event&) const = default;
};

void PrintTo(const Event& e, std::ostream* os) {
  static constexpr const char* kNames[] = {"Deleted", "CapacityReached", "Expired"};
  *os << "{" << kNames[static_cast<int>(e.reason)] << ", " << e.key << ", " << e.value << "}";
}

// Collects eviction events; declare it before the cache so that it outlives
// the callbacks.
class Recorder {
 public:
  void Attach(StrCache& cache) {
    cache.OnEviction([this](Reason reason, const std::string& key, const int& value) {
      std::lock_guard lock(mu_);
      events_.push_back({reason, key, value});
      changed_.notify_all();
    });
  }

  // The events so far, after waiting (10 s at most) until there are `n`.
  std::vector<Event> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
    return events_;
  }

  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

std::vector<std::string> Keys(const StrCache& cache) {
  std::vector<std::string> keys;
  cache.Range([&](const StrEntry& e) { keys.push_back(e.key); });
  return keys;
}

std::optional<StrEntry> Find(const StrCache& cache, const std::string& key) {
  std::optional<StrEntry> found;
  cache.Range([&](const StrEntry& e) {
    if (e.key == key) found = e;
    return !found;
  });
  return found;
}

TEST(TtlCache, CapacityEvictsLeastRecentlyUsed) {
  Recorder recorder;
  {
    StrCache cache({.capacity = 3});
    recorder.Attach(cache);
    cache.Set("a", 1);
    cache.Set("b", 2);
    cache.Set("c", 3);
    EXPECT_THAT(Keys(cache), ElementsAre("c", "b", "a"));

    ASSERT_EQ(cache.Get("a"), 1);  // a becomes the most recent
    cache.Set("d", 4);             // b is the least recent now
    EXPECT_THAT(Keys(cache), ElementsAre("d", "a", "c"));

    cache.Set("c", 30);  // replacing: no eviction, c most recent
    ASSERT_EQ(cache.Peek("a"), 1);  // a peek leaves a the least recent
    cache.Set("e", 5);
    EXPECT_THAT(Keys(cache), ElementsAre("e", "c", "d"));
    EXPECT_EQ(cache.Len(), 3u);
    EXPECT_EQ(cache.Peek("c"), 30);
  }
  // The destructor has waited for every callback.
  EXPECT_THAT(recorder.Events(), UnorderedElementsAre(Event{Reason::CapacityReached, "b", 2},
                                                      Event{Reason::CapacityReached, "a", 1}));
}

// An owner with its own capacity rule removes items itself, with the
// reason it names.
TEST(TtlCache, RemoveEndsAnItemWithTheGivenReason) {
  Recorder recorder;
  StrCache cache;
  recorder.Attach(cache);
  cache.Set("a", 1);
  cache.Set("b", 2);
  EXPECT_TRUE(cache.Remove("a", Reason::CapacityReached));
  EXPECT_FALSE(cache.Remove("a", Reason::Deleted));
  EXPECT_THAT(Keys(cache), ElementsAre("b"));
  EXPECT_THAT(recorder.WaitFor(1), ElementsAre(Event{Reason::CapacityReached, "a", 1}));
}

// Peek reads without refreshing; Get and Touch restart the lifetime and
// make the item the most recent.
TEST(TtlCache, ReadsRefreshOnlyWhenAsked) {
  struct Case {
    const char* name;
    std::function<bool(StrCache&, const std::string&)> read;
    bool refreshes;
  };
  const Case cases[] = {
      {"Peek", [](StrCache& c, const std::string& k) { return c.Peek(k) == 1; }, false},
      {"Get", [](StrCache& c, const std::string& k) { return c.Get(k) == 1; }, true},
      {"Touch", [](StrCache& c, const std::string& k) { return c.Touch(k); }, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StrCache cache({.ttl = 10min});
    cache.Set("a", 1);
    cache.Set("b", 2);
    const TimePoint stored = Find(cache, "a")->expires;
    std::this_thread::sleep_for(2ms);

    const TimePoint before = Clock::now();
    EXPECT_TRUE(tc.read(cache, "a"));
    const TimePoint after = Clock::now();
    EXPECT_FALSE(tc.read(cache, "missing"));

    const TimePoint expires = Find(cache, "a")->expires;
    if (tc.refreshes) {
      EXPECT_GE(expires, before + 10min);
      EXPECT_LE(expires, after + 10min);
      EXPECT_THAT(Keys(cache), ElementsAre("a", "b"));
    } else {
      EXPECT_EQ(expires, stored);
      EXPECT_THAT(Keys(cache), ElementsAre("b", "a"));
    }
    EXPECT_EQ(cache.Len(), 2u);
  }
}

TEST(TtlCache, LifetimesPerItem) {
  StrCache cache;  // no default lifetime
  cache.Set("forever", 1);
  EXPECT_EQ(Find(cache, "forever")->expires, TimePoint::max());

  cache.Set("k", 1, 10min);
  // Replace stores with a lifetime of its own, which later refreshes reuse.
  EXPECT_TRUE(cache.Replace("k", 2, 1min));
  EXPECT_TRUE(cache.Touch("k"));
  const StrEntry k = *Find(cache, "k");
  EXPECT_EQ(k.value, 2);
  EXPECT_EQ(k.ttl, Duration(1min));
  EXPECT_LE(k.expires, Clock::now() + 1min);

  EXPECT_FALSE(cache.Replace("missing", 3, 1min));
  EXPECT_EQ(cache.Peek("missing"), std::nullopt);

  EXPECT_THROW(cache.Set("k", 4, -1s), ozk::Error);
  EXPECT_EQ(cache.Peek("k"), 2);
}

TEST(TtlCache, ExpiryThreadRemovesExpiredItems) {
  Recorder recorder;
  StrCache cache({.ttl = 40ms});
  recorder.Attach(cache);
  // The expiry thread first sleeps until this hour has passed; the shorter
  // lifetimes stored later must wake it.
  cache.Set("long", 1, 1h);
  cache.Set("default", 2);
  cache.Set("short", 3, 20ms);

  EXPECT_THAT(recorder.WaitFor(2), UnorderedElementsAre(Event{Reason::Expired, "default", 2},
                                                        Event{Reason::Expired, "short", 3}));
  EXPECT_EQ(cache.Peek("short"), std::nullopt);
  EXPECT_FALSE(cache.Touch("default"));
  EXPECT_EQ(cache.Peek("long"), 1);
  EXPECT_EQ(cache.Len(), 1u);
  EXPECT_THAT(Keys(cache), ElementsAre("long"));
}

TEST(TtlCache, RestoringMovesTheDeadline) {
  Recorder recorder;
  StrCache cache;
  recorder.Attach(cache);
  cache.Set("x", 1, 20ms);
  cache.Set("x", 2, 1h);
  cache.Set("marker", 3, 20ms);  // due after x's first deadline

  EXPECT_THAT(recorder.WaitFor(1), ElementsAre(Event{Reason::Expired, "marker", 3}));
  EXPECT_EQ(cache.Peek("x"), 2);
}

TEST(TtlCache, WalkToleratesChangesDuringTheWalk) {
  StrCache cache;
  for (int i = 0; i < 6; ++i) cache.Set(std::string(1, char('a' + i)), i + 1);
  // Order: f e d c b a.
  std::vector<std::pair<std::string, int>> visits;
  cache.Range([&](const StrEntry& e) {
    visits.emplace_back(e.key, e.value);
    if (e.key != "f") return;
    EXPECT_TRUE(cache.Delete("d"));
    cache.Set("z", 26);               // new: not visited
    cache.Set("c", 30);               // replaced: visited once, new value
    EXPECT_TRUE(cache.Touch("f"));    // already visited
    EXPECT_TRUE(cache.Delete("b"));
    cache.Set("b", 20);               // a new item under a met key: not visited
    std::thread([&] { EXPECT_TRUE(cache.Replace("e", 50, 1h)); }).join();
  });
  EXPECT_THAT(visits, ElementsAre(std::pair{"f", 6}, std::pair{"e", 50}, std::pair{"c", 30},
                                  std::pair{"a", 1}));
  EXPECT_THAT(Keys(cache), ElementsAre("e", "b", "f", "c", "z", "a"));

  // Storing every visited item again makes each the most recent; each is
  // still visited once and the walk ends.
  std::map<std::string, int> seen;
  cache.Range([&](const StrEntry& e) {
    ++seen[e.key];
    EXPECT_TRUE(cache.Replace(e.key, e.value + 1, 1h));
  });
  EXPECT_EQ(seen.size(), 6u);
  for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << key;

  int steps = 0;
  cache.Range([&](const StrEntry&) { return ++steps < 2; });
  EXPECT_EQ(steps, 2);
}

TEST(TtlCache, CallbacksRunOnTheirOwnTasks) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> seen;
  const std::thread::id caller = std::this_thread::get_id();
  {
    StrCache cache({.capacity = 2});
    cache.OnEviction([&](Reason reason, const std::string& key, const int& value) {
      // Held until the deleting call has returned: that call cannot wait.
      const bool in_time = released.wait_for(10s) == std::future_status::ready;
      // The cache's lock is not held: using the cache must not block.
      const std::size_t len = cache.Len();
      std::lock_guard lock(mu);
      seen.push_back(ozk::Sprintf("first %s %d reason=%d in_time=%v len=%d own_thread=%v", key, value,
                                  static_cast<int>(reason), in_time, len,
                                  std::this_thread::get_id() != caller));
    });
    cache.OnEviction([&](Reason, const std::string& key, const int&) {
      std::lock_guard lock(mu);
      seen.push_back("second " + key);
    });
    cache.Set("x", 1);
    cache.Set("x", 2);  // a replacement is no eviction
    EXPECT_FALSE(cache.Delete("missing"));
    EXPECT_TRUE(cache.Delete("x"));
    release.set_value();
  }
  EXPECT_THAT(seen, UnorderedElementsAre("first x 2 reason=0 in_time=true len=0 own_thread=true", "second x"));
}

TEST(TtlCache, DestructorWaitsForRunningCallbacks) {
  std::atomic<bool> done = false;
  auto cache = std::make_unique<StrCache>();
  StrCache* raw = cache.get();
  cache->OnEviction([&done, raw](Reason, const std::string&, const int&) {
    std::this_thread::sleep_for(50ms);
    raw->Set("again", 1);  // the cache is still whole
    done = true;
  });
  cache->Set("x", 1);
  cache->Delete("x");
  cache.reset();
  EXPECT_TRUE(done);
}

// Several threads store, read, walk and delete at once; in the end every
// item stored has ended exactly once.
TEST(TtlCache, ConcurrentUseEndsEveryItemOnce) {
  constexpr int kThreads = 4;
  constexpr int kOps = 500;
  constexpr std::size_t kCapacity = 16;
  std::mutex mu;
  std::map<std::string, std::vector<Reason>> ends;
  std::vector<std::pair<std::string, Duration>> stored;
  {
    StrCache cache({.capacity = kCapacity});
    cache.OnEviction([&](Reason reason, const std::string& key, const int&) {
      std::lock_guard lock(mu);
      ends[key].push_back(reason);
    });
    std::vector<std::vector<std::pair<std::string, Duration>>> own(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(t);
        auto pick = [&](int n) { return static_cast<int>(rng() % n); };
        const Duration ttls[] = {Duration::zero(), Duration(2ms), Duration(1h)};
        for (int i = 0; i < kOps; ++i) {
          const std::string other = ozk::Sprintf("%d-%d", pick(kThreads), pick(i + 1));
          switch (pick(6)) {
            case 0:
            case 1: {
              const std::string key = ozk::Sprintf("%d-%d", t, i);
              const Duration ttl = ttls[pick(3)];
              own[t].emplace_back(key, ttl);
              cache.Set(key, i, ttl);
              break;
            }
            case 2:
              cache.Delete(other);
              break;
            case 3:
              cache.Touch(other);
              cache.Peek(other);
              cache.Replace(other, i, Duration(1h));
              break;
            case 4: {
              std::set<std::string> walked;
              cache.Range([&](const StrEntry& e) { EXPECT_TRUE(walked.insert(e.key).second) << e.key; });
              EXPECT_LE(walked.size(), kCapacity);
              break;
            }
            default:
              EXPECT_LE(cache.Len(), kCapacity);
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
    for (const auto& keys : own) stored.insert(stored.end(), keys.begin(), keys.end());
    for (const auto& [key, ttl] : stored) cache.Delete(key);
    EXPECT_EQ(cache.Len(), 0u);
  }
  ASSERT_EQ(ends.size(), stored.size());
  for (const auto& [key, ttl] : stored) {
    ASSERT_EQ(ends[key].size(), 1u) << key;
    if (ttl == Duration::zero()) {
      EXPECT_NE(ends[key][0], Reason::Expired) << key;
    }
  }
}

}  // namespace
}  // namespace ttlcache
