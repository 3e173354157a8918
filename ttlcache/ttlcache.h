// Cache: a map with a lifetime per item, a capacity with least-recently-used
// eviction, a walk in recency order and eviction callbacks.
//
// Recency: storing (new or replacing), Get and Touch make an item the most
// recent; Peek and the walk leave it where it is. Lifetime: an item expires
// when its lifetime has passed since it was stored or last refreshed; an
// expired item is treated as absent at once and removed by the expiry thread,
// which sleeps until the earliest expiry. Every item that leaves the cache
// ends exactly once, with a reason; replacing a value under the same key is
// no end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ozk/assert.h"
#include "ozk/catch.h"
#include "ttlcache/tasks.h"

namespace ttlcache {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// Why an item left the cache.
enum class Reason {
  Deleted,          // Delete
  CapacityReached,  // a new key was stored while the cache was full
  Expired,          // its lifetime passed
};

struct Options {
  // Lifetime of items stored without one of their own; zero: no expiry.
  Duration ttl{};
  // Most items held; zero: no limit.
  std::size_t capacity = 0;
};

// One item as the walk shows it (copies, taken under the lock).
template <class K, class V>
struct Item {
  K key;
  V value;
  Duration ttl;       // the lifetime a refresh restarts; zero: no expiry
  TimePoint expires;  // TimePoint::max() when it never expires
};

// Safe for concurrent use. K must be hashable; K and V are copied out to
// readers, walks and eviction callbacks, so a cheap V (a shared_ptr, say)
// suits large values.
template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class Cache {
 public:
  using Entry = Item<K, V>;
  // Runs on a thread of its own per evicted item, after the item has left
  // the cache and without its lock, so it may use the cache.
  using EvictionFn = std::function<void(Reason, const K&, const V&)>;

  explicit Cache(Options options = {}) : options_(options) {
    CheckTtl(options_.ttl);
    expirer_ = std::thread([this] { Expire(); });
  }

  // Stops the expiry thread and waits for the eviction callbacks still
  // running (they may use the cache until then). Items still held are
  // dropped without callbacks.
  ~Cache() {
    {
      std::unique_lock lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    expirer_.join();
    tasks_.Wait();
  }

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores with the default lifetime.
  void Set(const K& key, V value) { Set(key, std::move(value), options_.ttl); }

  // Stores `value` with lifetime `ttl` (zero: no expiry) and makes it the
  // most recent. An existing item under `key`, even one whose time is up but
  // that is not yet removed, is replaced in place: no eviction. A new key
  // in a full cache first removes expired items, then the least recent one.
  void Set(const K& key, V value, Duration ttl) {
    CheckTtl(ttl);
    std::vector<Evicted> evicted;
    Callbacks callbacks;
    {
      std::unique_lock lock(mu_);
      const TimePoint now = Clock::now();
      if (auto it = index_.find(key); it != index_.end()) {
        Update(it->second, std::move(value), ttl, now);
        return;
      }
      if (options_.capacity > 0 && index_.size() >= options_.capacity) {
        RemoveExpiredLocked(now, evicted);
        if (index_.size() >= options_.capacity) {
          RemoveLocked(std::prev(order_.end()), Reason::CapacityReached, evicted);
        }
      }
      order_.push_front(Node{.key = key, .value = std::move(value), .ttl = ttl, .id = next_id_++});
      index_.emplace(key, order_.begin());
      order_.front().deadline = deadlines_.end();
      Restart(order_.begin(), now);
      callbacks = callbacks_;
    }
    Dispatch(std::move(evicted), callbacks);
  }

  // Like Set, but only when `key` holds a live item; false otherwise.
  // Lets a walk store an item again without bringing back one that
  // expired or was deleted in the meantime.
  bool Replace(const K& key, V value, Duration ttl) {
    CheckTtl(ttl);
    std::unique_lock lock(mu_);
    const TimePoint now = Clock::now();
    auto it = index_.find(key);
    if (it == index_.end() || !Live(*it->second, now)) return false;
    Update(it->second, std::move(value), ttl, now);
    return true;
  }

  // The live value under `key`; refreshes it (lifetime restarts with the
  // item's own ttl, it becomes the most recent).
  std::optional<V> Get(const K& key) {
    std::unique_lock lock(mu_);
    const TimePoint now = Clock::now();
    auto it = index_.find(key);
    if (it == index_.end() || !Live(*it->second, now)) return std::nullopt;
    Restart(it->second, now);
    return it->second->value;
  }

  // The live value under `key`, leaving its lifetime and recency alone.
  std::optional<V> Peek(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end() || !Live(*it->second, Clock::now())) return std::nullopt;
    return it->second->value;
  }

  // Refreshes a live item like Get; false for a missing or expired key.
  bool Touch(const K& key) {
    std::unique_lock lock(mu_);
    const TimePoint now = Clock::now();
    auto it = index_.find(key);
    if (it == index_.end() || !Live(*it->second, now)) return false;
    Restart(it->second, now);
    return true;
  }

  // Removes the item under `key` with reason Deleted; true when there was a
  // live one. An expired item not yet removed goes with reason Expired.
  bool Delete(const K& key) {
    return Take(key, [](bool live) { return live ? Reason::Deleted : Reason::Expired; }).value_or(false);
  }

  // Removes the item under `key` with `reason`, even one whose time is up
  // but that is not yet removed: for owners whose own rules say why an
  // item goes. True when there was one.
  bool Remove(const K& key, Reason reason) {
    return Take(key, [reason](bool) { return reason; }).has_value();
  }

  // The number of live items.
  std::size_t Len() const {
    std::shared_lock lock(mu_);
    const auto expired = std::distance(deadlines_.begin(), deadlines_.upper_bound(Clock::now()));
    return index_.size() - static_cast<std::size_t>(expired);
  }

  // Calls visit(const Entry&) for the live items, from the most recent to
  // the least, as the order stood when the walk began; a visit returning
  // false stops the walk. The lock is held only while stepping, so visits
  // and other threads may store, refresh and delete meanwhile. Each item
  // present at the start is visited at most once, with its value at the
  // time of its step; items gone or expired by then are skipped, and items
  // stored new during the walk are not visited.
  template <class F>
    requires std::is_invocable_v<F&, const Entry&>
  void Range(F&& visit) const {
    std::vector<std::pair<K, std::uint64_t>> walk;
    {
      std::shared_lock lock(mu_);
      const TimePoint now = Clock::now();
      walk.reserve(order_.size());
      for (const Node& node : order_) {
        if (Live(node, now)) walk.emplace_back(node.key, node.id);
      }
    }
    for (const auto& [key, id] : walk) {
      std::optional<Entry> item;
      {
        std::shared_lock lock(mu_);
        auto it = index_.find(key);
        // Another id under the same key is a newer item, not the one met.
        if (it == index_.end() || it->second->id != id || !Live(*it->second, Clock::now())) continue;
        const Node& node = *it->second;
        item.emplace(Entry{node.key, node.value, node.ttl, node.expires});
      }
      if constexpr (std::is_convertible_v<std::invoke_result_t<F&, const Entry&>, bool>) {
        if (!visit(std::as_const(*item))) return;
      } else {
        visit(std::as_const(*item));
      }
    }
  }

  // Adds a callback for every later eviction.
  void OnEviction(EvictionFn fn) {
    std::unique_lock lock(mu_);
    auto next = std::make_shared<std::vector<EvictionFn>>(*callbacks_);
    next->push_back(std::move(fn));
    callbacks_ = std::move(next);
  }

 private:
  struct Node;
  using Order = std::list<Node>;  // most recent first
  using Deadlines = std::multimap<TimePoint, typename Order::iterator>;
  using Callbacks = std::shared_ptr<const std::vector<EvictionFn>>;

  struct Node {
    K key;
    V value;
    Duration ttl;
    TimePoint expires = TimePoint::max();
    std::uint64_t id;                        // tells items under one key apart
    typename Deadlines::iterator deadline;  // deadlines_.end() without expiry
  };

  struct Evicted {
    Reason reason;
    K key;
    V value;
  };

  static void CheckTtl(Duration ttl) { ozk::Assert(ttl >= Duration::zero(), "ttlcache: negative lifetime"); }

  static bool Live(const Node& node, TimePoint now) { return node.expires > now; }

  void Update(typename Order::iterator node, V value, Duration ttl, TimePoint now) {
    node->value = std::move(value);
    node->ttl = ttl;
    Restart(node, now);
  }

  // Restarts the lifetime and makes the item the most recent.
  void Restart(typename Order::iterator node, TimePoint now) {
    if (node->deadline != deadlines_.end()) deadlines_.erase(node->deadline);
    node->deadline = deadlines_.end();
    node->expires = TimePoint::max();
    if (node->ttl > Duration::zero() && node->ttl < TimePoint::max() - now) {
      node->expires = now + node->ttl;
      node->deadline = deadlines_.emplace(node->expires, node);
      if (node->deadline == deadlines_.begin()) wake_.notify_one();
    }
    order_.splice(order_.begin(), order_, node);
  }

  // Removes the item under `key` with the reason `why(live)` gives, and
  // says whether it was live; nothing when there was no item.
  template <class Why>
  std::optional<bool> Take(const K& key, Why why) {
    std::vector<Evicted> evicted;
    Callbacks callbacks;
    bool live = false;
    {
      std::unique_lock lock(mu_);
      auto it = index_.find(key);
      if (it == index_.end()) return std::nullopt;
      live = Live(*it->second, Clock::now());
      RemoveLocked(it->second, why(live), evicted);
      callbacks = callbacks_;
    }
    Dispatch(std::move(evicted), callbacks);
    return live;
  }

  void RemoveLocked(typename Order::iterator node, Reason reason, std::vector<Evicted>& evicted) {
    if (node->deadline != deadlines_.end()) deadlines_.erase(node->deadline);
    index_.erase(node->key);
    evicted.push_back(Evicted{reason, std::move(node->key), std::move(node->value)});
    order_.erase(node);
  }

  void RemoveExpiredLocked(TimePoint now, std::vector<Evicted>& evicted) {
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      RemoveLocked(deadlines_.begin()->second, Reason::Expired, evicted);
    }
  }

  // One task per item, so a slow callback holds up no other eviction.
  void Dispatch(std::vector<Evicted> evicted, const Callbacks& callbacks) {
    if (!callbacks || callbacks->empty()) return;
    for (Evicted& item : evicted) {
      tasks_.Run([callbacks, item = std::move(item)] {
        for (const EvictionFn& fn : *callbacks) ozk::CatchLog([&] { fn(item.reason, item.key, item.value); });
      });
    }
  }

  void Expire() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      std::vector<Evicted> evicted;
      RemoveExpiredLocked(Clock::now(), evicted);
      if (!evicted.empty()) {
        Callbacks callbacks = callbacks_;
        lock.unlock();
        Dispatch(std::move(evicted), callbacks);
        lock.lock();
        continue;
      }
      // Restart and Set notify when an earlier deadline arrives.
      if (deadlines_.empty()) {
        wake_.wait(lock);
      } else {
        // A copy: the wait reads it after releasing the lock, when the
        // node may be gone.
        const TimePoint next = deadlines_.begin()->first;
        wake_.wait_until(lock, next);
      }
    }
  }

  const Options options_;
  mutable std::shared_mutex mu_;
  std::condition_variable_any wake_;
  Order order_;
  Deadlines deadlines_;
  std::unordered_map<K, typename Order::iterator, Hash, KeyEqual> index_;
  std::uint64_t next_id_ = 0;
  bool stop_ = false;
  Callbacks callbacks_ = std::make_shared<const std::vector<EvictionFn>>();
  detail::Tasks tasks_;
  std::thread expirer_;
};

}  // namespace ttlcache
