#include "morvela/synclog/dedup_set.h"

#include <cstring>

namespace morvela::synclog {

size_t DedupSet::Hash::operator()(const tools::Digest& d) const {
  size_t h;
  std::memcpy(&h, d.data(), sizeof h);  // a digest is already uniformly spread
  return h;
}

bool DedupSet::Insert(const tools::Digest& digest) {
  Shard& s = shards_[digest[31] % kShards];
  std::lock_guard lock(s.mu);
  return s.keys.insert(digest).second;
}

}  // namespace morvela::synclog
