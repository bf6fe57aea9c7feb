/*
 * Remembers recently inserted keys under one mutex: a map tells whether a key is held, and a queue
 * in insertion order lets expiry trim both from the front.
 */
#include "quellnet/nodeStore/recent_keys.h"

namespace quellnet::nodeStore {

void RecentKeys::ExpireLocked(std::chrono::nanoseconds now) {
  while (!order_.empty() && (order_.size() > capacity_ || order_.front().second + ttl_ <= now)) {
    noted_.erase(order_.front().first);
    order_.pop_front();
  }
}

bool RecentKeys::Insert(const std::string& key) {
  const auto now = clock_.Elapsed();
  std::lock_guard l(mu_);
  ExpireLocked(now);
  if (!noted_.emplace(key, now).second) return false;
  order_.emplace_back(key, now);
  // With capacity 3, a fourth key makes the queue four long, and this second pass drops the
  // oldest.
  ExpireLocked(now);
  return true;
}

size_t RecentKeys::Size() {
  const auto now = clock_.Elapsed();
  std::lock_guard l(mu_);
  ExpireLocked(now);
  return order_.size();
}

}  // namespace quellnet::nodeStore
