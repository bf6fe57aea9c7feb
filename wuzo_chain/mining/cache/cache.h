#pragma once

// A small concurrent set-like cache with a count of its entries.

#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace wuzo_chain::mining::cache {

template <class K, class V>
class Cache {
 public:
  // Reads the map without the cache's lock.
  bool Exists(const K& key) const {
    std::shared_lock lock(tmMu_);
    return tm.contains(key);
  }

  std::optional<V> Get(const K& key) const {
    std::shared_lock lock(tmMu_);
    auto i = tm.find(key);
    if (i == tm.end()) return std::nullopt;
    return i->second;
  }

  // Stores value unless key is present; true when it stored.
  bool Set(const K& key, V value) {
    std::lock_guard lock(Locker);
    {
      std::unique_lock w(tmMu_);
      if (!tm.try_emplace(key, std::move(value)).second) return false;
    }
    it.fetch_add(1);
    return true;
  }

  std::optional<V> GetAndDel(const K& key) {
    std::lock_guard lock(Locker);
    std::optional<V> out;
    {
      std::unique_lock w(tmMu_);
      auto i = tm.find(key);
      if (i == tm.end()) return std::nullopt;
      out = std::move(i->second);
      tm.erase(i);
    }
    it.fetch_sub(1);
    return out;
  }

  int64_t GetLen() const { return it.load(); }

  void Lock() { Locker.lock(); }
  void Unlock() { Locker.unlock(); }

 private:
  std::mutex Locker;
  mutable std::shared_mutex tmMu_;  // makes tm a concurrent map
  std::map<K, V> tm;
  std::atomic<int64_t> it{0};
};

// The transaction pool's cache, keyed by text.
using TransCache = Cache<std::string, std::any>;

}  // namespace wuzo_chain::mining::cache
