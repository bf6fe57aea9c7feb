#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace utils {

// A list of values in insertion order behind its own read-write lock. Positions stay meaningful
// only while nobody else changes the list: a caller that finds a position with GetAll and then
// removes it must be the only writer in between.
template <class T>
class SyncList {
 public:
  void Add(T value) {
    std::unique_lock lock(lock_);
    list_.push_back(std::move(value));
  }

  // The value at pos; empty when pos is at or beyond the end.
  std::optional<T> Get(size_t pos) const {
    std::shared_lock lock(lock_);
    if (pos >= list_.size()) return std::nullopt;
    return list_[pos];
  }

  // Takes out the value at pos, moving the ones behind it up; false when pos is out of range.
  bool Remove(size_t pos) {
    std::unique_lock lock(lock_);
    if (pos >= list_.size()) return false;
    list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(pos));
    return true;
  }

  // A copy of all values in order, untouched by later changes.
  std::vector<T> GetAll() const {
    std::shared_lock lock(lock_);
    return list_;
  }

 private:
  mutable std::shared_mutex lock_;
  std::vector<T> list_;
};

template <class T>
std::unique_ptr<SyncList<T>> NewSyncList() {
  return std::make_unique<SyncList<T>>();
}

}  // namespace utils
