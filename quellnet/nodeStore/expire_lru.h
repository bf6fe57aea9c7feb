#pragma once

// An expiring least-recently-used cache from text keys to values of any type. Every operation
// holds the cache's lock; an owned background task removes expired entries in steps of one
// hundredth of the time to live.

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace quellnet::nodeStore {

class ExpiringLru {
 public:
  using Clock = std::chrono::steady_clock;
  // A time to live under which entries never expire; such a cache runs no background task.
  static constexpr Clock::duration kNever = Clock::duration::max();

  // `now` stands in for the clock in tests; `sweep` false leaves out the background task.
  ExpiringLru(size_t capacity, Clock::duration ttl, std::function<Clock::time_point()> now = {},
              bool sweep = true);
  ~ExpiringLru();
  ExpiringLru(const ExpiringLru&) = delete;
  ExpiringLru& operator=(const ExpiringLru&) = delete;

  // The value when the key is present and not expired; marks it most recently used but does
  // not extend its life.
  std::optional<std::any> Get(std::string_view key);
  // Stores the value with a fresh time to live; beyond capacity the least recently used entry
  // leaves.
  void Add(std::string key, std::any value);
  // Removes every expired entry (what the background task does).
  void RemoveExpired();
  size_t Len();

 private:
  struct Entry {
    std::string key;
    std::any value;
    Clock::time_point expires;
  };
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  const size_t capacity_;
  const Clock::duration ttl_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  std::condition_variable_any wake_;
  std::jthread sweeper_;
};

// The node store's process-wide caches of at most 1,000,000 entries each, named by the life of
// their entries; each is made on first use and kept until the process ends.
ExpiringLru& Expire_1_Hour_StrK_Lru();
ExpiringLru& Expire_30_Min_StrK_Lru();
ExpiringLru& Expire_10_Min_StrK_Lru();
ExpiringLru& Expire_5_Min_StrK_Lru();
ExpiringLru& Expire_1_Min_StrK_Lru();
ExpiringLru& Expire_30_Sec_StrK_Lru();
ExpiringLru& Expire_10_Sec_StrK_Lru();
ExpiringLru& Forever_Lru();

}  // namespace quellnet::nodeStore
