#pragma once

#include <array>
#include <mutex>
#include <unordered_set>

#include "morvela/tools/tools.h"

namespace morvela::synclog {

// A concurrent set of SHA-256 digests with an atomic insert-if-absent. Sharded so that replay
// tasks of different clusters rarely meet on one lock.
class DedupSet {
 public:
  // True when digest was not there before (and is now).
  bool Insert(const tools::Digest& digest);

 private:
  struct Hash {
    size_t operator()(const tools::Digest& d) const;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_set<tools::Digest, Hash> keys;
  };
  static constexpr size_t kShards = 64;
  std::array<Shard, kShards> shards_;
};

}  // namespace morvela::synclog
