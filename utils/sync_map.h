#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace utils {

// A map that any task may read or extend, with an atomic insert-if-absent.
template <class K, class V>
class SyncMap {
 public:
  // Inserts v under k unless k is present; true when it was inserted.
  bool LoadOrStore(const K& k, V v) {
    std::unique_lock lock(mu_);
    return map_.try_emplace(k, std::move(v)).second;
  }

  void Store(const K& k, V v) {
    std::unique_lock lock(mu_);
    map_.insert_or_assign(k, std::move(v));
  }

  std::optional<V> Load(const K& k) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(k);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  size_t Size() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<K, V> map_;
};

}  // namespace utils
