#pragma once

// A concurrent hash map with the operations the chain's shared tables use: load, store,
// load-or-store, load-and-delete and a visit of every entry in no defined order.

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace wuzo_chain::mining {

template <class K, class V, class Hash = std::hash<K>>
class SyncMap {
 public:
  std::optional<V> Load(const K& k) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(k);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void Store(const K& k, V v) {
    std::unique_lock lock(mu_);
    map_.insert_or_assign(k, std::move(v));
  }
  // The value under k and true when it was there; otherwise v, stored, and false.
  std::pair<V, bool> LoadOrStore(const K& k, V v) {
    std::unique_lock lock(mu_);
    auto [it, inserted] = map_.try_emplace(k, std::move(v));
    return {it->second, !inserted};
  }
  std::optional<V> LoadAndDelete(const K& k) {
    std::unique_lock lock(mu_);
    auto it = map_.find(k);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    map_.erase(it);
    return out;
  }
  void Delete(const K& k) {
    std::unique_lock lock(mu_);
    map_.erase(k);
  }
  // Visits a copy of the entries, so fn may change the map; false from fn ends the visit.
  void Range(const std::function<bool(const K&, const V&)>& fn) const {
    std::unordered_map<K, V, Hash> copy;
    {
      std::shared_lock lock(mu_);
      copy = map_;
    }
    for (const auto& [k, v] : copy) {
      if (!fn(k, v)) return;
    }
  }
  size_t Size() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<K, V, Hash> map_;
};

}  // namespace wuzo_chain::mining
