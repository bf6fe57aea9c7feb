#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/sched/scheduler.h"

namespace platform::lru {

// A size-bounded least-recently-used cache whose entries expire a fixed time after they were
// added. When full, adding a new key evicts the least recently used entry. Expired entries are
// never returned, and a ticker on the shared scheduler removes them in the background. A ttl of
// zero means entries never expire (and no ticker runs). Safe for concurrent use.
template <class K, class V>
class ExpiringLRU {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  ExpiringLRU(size_t capacity, Clock::duration ttl, Now now = Clock::now)
      : state_(std::make_shared<State>(capacity, ttl, std::move(now))) {
    if (ttl > Clock::duration::zero()) {
      std::weak_ptr<State> weak = state_;
      ticker_ = sched::Scheduler::Default().Every(PurgePeriod(ttl), [weak] {
        if (auto s = weak.lock()) s->Purge();
      });
    }
  }
  ~ExpiringLRU() {
    if (ticker_) ticker_->Stop();
  }
  ExpiringLRU(const ExpiringLRU&) = delete;
  ExpiringLRU& operator=(const ExpiringLRU&) = delete;

  // Adds or replaces key; a replaced entry's expiry starts again. True when an entry was evicted.
  bool Add(const K& key, V value) { return state_->Add(key, std::move(value)); }
  // The value of key, marking it most recently used; nullopt when absent or expired.
  std::optional<V> Get(const K& key) { return state_->Get(key); }
  bool Contains(const K& key) { return Get(key).has_value(); }
  // True when key was there.
  bool Remove(const K& key) { return state_->Remove(key); }
  // Entries held, expired ones not yet removed included.
  size_t Len() { return state_->Len(); }
  // Removes every expired entry now (what the background ticker does).
  void Purge() { state_->Purge(); }

 private:
  // Often enough that an expired entry does not linger long past its time, never busier than
  // a few times a second.
  static Clock::duration PurgePeriod(Clock::duration ttl) {
    return std::clamp<Clock::duration>(ttl / 100, std::chrono::milliseconds(100),
                                       std::chrono::minutes(1));
  }

  struct Entry {
    K key;
    V value;
    Clock::time_point expires;
  };

  struct State {
    State(size_t cap, Clock::duration t, Now n) : capacity(cap), ttl(t), now(std::move(n)) {}

    bool Expired(const Entry& e, Clock::time_point at) const {
      return ttl > Clock::duration::zero() && at >= e.expires;
    }

    bool Add(const K& key, V value) {
      std::lock_guard lock(mu);
      auto at = now();
      if (auto it = index.find(key); it != index.end()) {
        it->second->value = std::move(value);
        it->second->expires = at + ttl;
        order.splice(order.begin(), order, it->second);
        return false;
      }
      order.push_front(Entry{key, std::move(value), at + ttl});
      index.emplace(key, order.begin());
      if (capacity > 0 && index.size() > capacity) {
        index.erase(order.back().key);
        order.pop_back();
        return true;
      }
      return false;
    }

    std::optional<V> Get(const K& key) {
      std::lock_guard lock(mu);
      auto it = index.find(key);
      if (it == index.end()) return std::nullopt;
      if (Expired(*it->second, now())) {
        order.erase(it->second);
        index.erase(it);
        return std::nullopt;
      }
      order.splice(order.begin(), order, it->second);
      return it->second->value;
    }

    bool Remove(const K& key) {
      std::lock_guard lock(mu);
      auto it = index.find(key);
      if (it == index.end()) return false;
      order.erase(it->second);
      index.erase(it);
      return true;
    }

    size_t Len() {
      std::lock_guard lock(mu);
      return index.size();
    }

    void Purge() {
      std::lock_guard lock(mu);
      auto at = now();
      for (auto it = order.begin(); it != order.end();) {
        if (Expired(*it, at)) {
          index.erase(it->key);
          it = order.erase(it);
        } else {
          ++it;
        }
      }
    }

    std::mutex mu;
    const size_t capacity;
    const Clock::duration ttl;
    const Now now;
    std::list<Entry> order;  // most recently used first
    std::unordered_map<K, typename std::list<Entry>::iterator> index;
  };

  std::shared_ptr<State> state_;
  std::shared_ptr<sched::Timer> ticker_;
};

}  // namespace platform::lru
