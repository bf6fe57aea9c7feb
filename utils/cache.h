#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace utils {

namespace cache_internal {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// An empty optional or a null pointer is no value at all.
template <class V>
bool Absent(const V& v) {
  if constexpr (IsOptional<V>::value) {
    return !v.has_value();
  } else if constexpr (requires { v == nullptr; }) {
    return v == nullptr;
  } else {
    return false;
  }
}

}  // namespace cache_internal

// A map bounded to MaxEntries entries (0: no bound) that forgets its least recently used entry
// when an Add grows it past the bound. It has no lock: every call, Get included (it reorders),
// needs exclusive access, and OnEvicted runs inside the call that evicted.
template <class K, class V, class Hash = std::hash<K>>
class Cache {
 public:
  int64_t MaxEntries = 0;
  // Called with the key and value of each entry removed by eviction, after its removal.
  std::function<void(const K&, const V&)> OnEvicted;

  explicit Cache(int64_t maxEntries = 0) : MaxEntries(maxEntries) {}

  // Inserts the value, or replaces it and makes the key the most recently used. An absent value
  // is ignored, and an entry already under the key keeps its old value.
  void Add(K key, V value) {
    if (cache_internal::Absent(value)) return;
    if (auto it = cache_.find(key); it != cache_.end()) {
      ll_.splice(ll_.begin(), ll_, it->second);
      it->second->value = std::move(value);
      return;
    }
    ll_.push_front(entry{key, std::move(value)});
    cache_.emplace(std::move(key), ll_.begin());
    if (MaxEntries != 0 && static_cast<int64_t>(ll_.size()) > MaxEntries) RemoveOldest();
  }

  // The value under key, which becomes the most recently used; empty when the key is absent.
  std::optional<V> Get(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    ll_.splice(ll_.begin(), ll_, it->second);
    return it->second->value;
  }

  void RemoveOldest() {
    if (ll_.empty()) return;
    entry e = std::move(ll_.back());
    ll_.pop_back();
    cache_.erase(e.key);
    if (OnEvicted) OnEvicted(e.key, e.value);
  }

 private:
  struct entry {
    K key;
    V value;
  };
  std::list<entry> ll_;  // front: most recently used
  std::unordered_map<K, typename std::list<entry>::iterator, Hash> cache_;
};

template <class K, class V>
Cache<K, V> NewCache(int64_t maxEntries) {
  return Cache<K, V>(maxEntries);
}

}  // namespace utils
