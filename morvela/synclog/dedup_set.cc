#include "morvela/synclog/dedup_set.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace morvela::synclog {

namespace {

constexpr tools::Digest kFree{};

size_t Spread(const tools::Digest& d) {
  size_t h;
  std::memcpy(&h, d.data(), sizeof h);  // a digest is already uniformly spread
  return h;
}

}  // namespace

bool DedupSet::InsertInto(std::vector<tools::Digest>& slots, const tools::Digest& digest) {
  const size_t mask = slots.size() - 1;
  for (size_t k = Spread(digest) & mask;; k = (k + 1) & mask) {
    if (slots[k] == digest) return false;
    if (slots[k] == kFree) {
      slots[k] = digest;
      return true;
    }
  }
}

bool DedupSet::Insert(const tools::Digest& digest) {
  // The shard by the last byte, the slot by the first ones: independent of each other.
  Shard& s = shards_[digest[31] % kShards];
  std::lock_guard lock(s.mu);
  if (digest == kFree) return !std::exchange(s.hasZero, true);
  // At most three quarters full, so that probe runs stay short.
  if ((s.used + 1) * 4 > s.slots.size() * 3) {
    std::vector<tools::Digest> grown(std::max<size_t>(64, s.slots.size() * 2), kFree);
    for (const auto& d : s.slots) {
      if (d != kFree) InsertInto(grown, d);
    }
    s.slots.swap(grown);
  }
  if (!InsertInto(s.slots, digest)) return false;
  ++s.used;
  return true;
}

}  // namespace morvela::synclog
