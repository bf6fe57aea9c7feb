#pragma once

// A bounded memory of keys seen lately, for dropping what comes round a second time.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "utils/clock.h"

namespace quellnet::nodeStore {

// Each key is held for a time-to-live, and at most `capacity` keys are held: the oldest leave
// first. Safe for concurrent use.
class RecentKeys {
 public:
  RecentKeys(size_t capacity, std::chrono::nanoseconds ttl, utils::Clock& clock)
      : capacity_(capacity), ttl_(ttl), clock_(clock) {}

  // Notes the key; false when it is held already (its time is then left as it was).
  bool Insert(const std::string& key);
  size_t Size();

 private:
  void ExpireLocked(std::chrono::nanoseconds now);

  const size_t capacity_;
  const std::chrono::nanoseconds ttl_;
  utils::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, std::chrono::nanoseconds> noted_;  // key: when noted
  std::deque<std::pair<std::string, std::chrono::nanoseconds>> order_;
};

}  // namespace quellnet::nodeStore
