#pragma once

// Stand-ins for the shared utilities' counter, byte codecs and synchronised list, used only until
// utils/ provides them; nothing else in the engine defines these.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quellnet::engine::standin {

inline uint64_t GetAccNumber() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1) + 1;
}

inline std::string Uint32ToBytes(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; i++) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

inline uint32_t BytesToUint32(std::string_view b) {
  if (b.size() < 4) return 0;
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[i])) << (8 * i);
  return v;
}

template <class T>
class SyncList {
 public:
  void Add(T v) {
    std::unique_lock l(lock);
    list.push_back(std::move(v));
  }
  bool Remove(size_t index) {
    std::unique_lock l(lock);
    if (index >= list.size()) return false;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
  }
  std::vector<T> GetAll() const {
    std::shared_lock l(lock);
    return list;
  }

  mutable std::shared_mutex lock;
  std::vector<T> list;
};

}  // namespace quellnet::engine::standin
