/*
 * Keeps entries in a list ordered by last use, with a hash index from key to list node, so that
 * lookup, promotion and eviction need no scan. Get refuses an expired entry but leaves it in
 * place; it goes when it is swept, evicted or overwritten. One mutex guards the list and the
 * index, which must change together.
 */
#include "quellnet/nodeStore/expire_lru.h"

namespace quellnet::nodeStore {

ExpiringLru::ExpiringLru(size_t capacity, Clock::duration ttl,
                         std::function<Clock::time_point()> now, bool sweep)
    : capacity_(capacity), ttl_(ttl), now_(std::move(now)) {
  if (!sweep || ttl_ == kNever) return;
  sweeper_ = std::jthread([this](std::stop_token stop) {
    const auto step = ttl_ / 100;
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      // The predicate is constantly false, so the wait lasts a full step unless a stop request
      // ends it early; a 30-minute life gives steps of 18 seconds.
      wake_.wait_for(lock, stop, step, [] { return false; });
      if (stop.stop_requested()) break;
      // RemoveExpired locks mu_ itself, and the mutex is not recursive.
      lock.unlock();
      RemoveExpired();
      lock.lock();
    }
  });
}

ExpiringLru::~ExpiringLru() {
  sweeper_.request_stop();
  if (sweeper_.joinable()) sweeper_.join();
}

std::optional<std::any> ExpiringLru::Get(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end() || it->second->expires <= Now()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->value;
}

void ExpiringLru::Add(std::string key, std::any value) {
  std::lock_guard lock(mu_);
  // Adding kNever to the current time would overflow, so the clock's maximum stands for no expiry.
  auto expires = ttl_ == kNever ? Clock::time_point::max() : Now() + ttl_;
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->value = std::move(value);
    it->second->expires = expires;
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.push_front(Entry{std::move(key), std::move(value), expires});
  // The index key is a view of the string inside the list node. Splicing never moves a node in
  // memory, so the view stays valid, but an index entry must be erased before its node.
  index_.emplace(order_.front().key, order_.begin());
  if (order_.size() > capacity_) {
    index_.erase(order_.back().key);
    order_.pop_back();
  }
}

void ExpiringLru::RemoveExpired() {
  std::lock_guard lock(mu_);
  auto now = Now();
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->expires <= now) {
      index_.erase(it->key);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t ExpiringLru::Len() {
  std::lock_guard lock(mu_);
  return order_.size();
}

// Never destroyed: other tasks may use them while the process exits.
#define MORVELA_PROCESS_CACHE(name, ttl)                       \
  ExpiringLru& name() {                                        \
    static ExpiringLru* cache = new ExpiringLru(1000000, ttl); \
    return *cache;                                             \
  }

MORVELA_PROCESS_CACHE(Expire_1_Hour_StrK_Lru, std::chrono::hours(1))
MORVELA_PROCESS_CACHE(Expire_30_Min_StrK_Lru, std::chrono::minutes(30))
MORVELA_PROCESS_CACHE(Expire_10_Min_StrK_Lru, std::chrono::minutes(10))
MORVELA_PROCESS_CACHE(Expire_5_Min_StrK_Lru, std::chrono::minutes(5))
MORVELA_PROCESS_CACHE(Expire_1_Min_StrK_Lru, std::chrono::minutes(1))
MORVELA_PROCESS_CACHE(Expire_30_Sec_StrK_Lru, std::chrono::seconds(30))
MORVELA_PROCESS_CACHE(Expire_10_Sec_StrK_Lru, std::chrono::seconds(10))
MORVELA_PROCESS_CACHE(Forever_Lru, ExpiringLru::kNever)
#undef MORVELA_PROCESS_CACHE

}  // namespace quellnet::nodeStore
