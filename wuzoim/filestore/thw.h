#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"

namespace wuzoim::filestore {

// The per-message expiries of a store, in 4096 one-second slots. It has a mutex of its own:
// a block rebuild adds entries while it holds only the block lock.
class HashWheel {
 public:
  static constexpr int64_t tickDuration = 1'000'000'000;
  static constexpr int wheelBits = 12;
  static constexpr uint64_t wheelSize = 1u << wheelBits;
  static constexpr uint64_t wheelMask = wheelSize - 1;
  static constexpr size_t headerLen = 17;
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();

  HashWheel() = default;

  platform::error::Error Add(uint64_t seq, int64_t expires);
  // Calls fn for every entry due at now and drops it. The calls are made after the wheel's lock
  // is released, so fn may add entries (a marker's own expiry).
  void ExpireTasks(int64_t now, const std::function<void(uint64_t seq, int64_t expires)>& fn);
  int64_t GetNextExpiration(int64_t before);
  int64_t Lowest();
  uint64_t Count();

  std::string Encode(uint64_t highSeq);
  // Replaces the entries with those of b and gives its high sequence; entries read before an
  // error stay.
  platform::error::Result<uint64_t> Decode(std::span<const uint8_t> b);

  static uint64_t getPosition(int64_t t) {
    return static_cast<uint64_t>(t / tickDuration) & wheelMask;
  }

 private:
  struct slot {
    std::map<uint64_t, int64_t> entries;
    int64_t lowest = kNone;
  };
  void addLocked(uint64_t seq, int64_t expires);
  void updateLowestExpiresLocked();

  std::mutex mu_;
  std::array<std::unique_ptr<slot>, wheelSize> wheel_{};
  int64_t lowest_ = kNone;
  uint64_t count_ = 0;
};

std::unique_ptr<HashWheel> NewHashWheel();

}  // namespace wuzoim::filestore
