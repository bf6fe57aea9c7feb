#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "morvela/tools/tools.h"

namespace morvela::synclog {

// A concurrent set of SHA-256 digests with an atomic insert-if-absent. Sharded so that replay
// tasks of different clusters rarely meet on one lock.
class DedupSet {
 public:
  // True when digest was not there before (and is now).
  bool Insert(const tools::Digest& digest);

  // Announces about n more digests to come (a cluster's entries, before its replay): a table
  // that has to grow then takes the size that all announced digests need at once, instead of
  // doubling its way there, each step a rehash into memory never touched before.
  void Reserve(uint64_t n) { announced_.fetch_add(n, std::memory_order_relaxed); }

 private:
  // Open addressing over the digests themselves: one insert per log entry, so no allocation of
  // its own per entry. The all-zero digest marks a free slot and is kept as a flag.
  struct Shard {
    std::mutex mu;
    std::vector<tools::Digest> slots;  // a power of two of them, or none yet
    size_t used = 0;
    bool hasZero = false;
  };
  static bool InsertInto(std::vector<tools::Digest>& slots, const tools::Digest& digest);
  static constexpr size_t kShards = 64;
  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> announced_{0};
};

}  // namespace morvela::synclog
