#pragma once

#include <array>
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
};

}  // namespace morvela::synclog
