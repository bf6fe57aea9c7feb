#include "morvela/synclog/dedup_set.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace morvela::synclog {

namespace {

constexpr tools::Digest kFree{};

uint64_t Word(const tools::Digest& d, size_t k) {
  uint64_t w;
  std::memcpy(&w, d.data() + k * 8, sizeof w);
  return w;
}

size_t Spread(const tools::Digest& d) {
  return Word(d, 0);  // a digest is already uniformly spread
}

// Compared as four words: the library comparison of two arrays is a call per probe.
bool Same(const tools::Digest& a, const tools::Digest& b) {
  return Word(a, 0) == Word(b, 0) && Word(a, 1) == Word(b, 1) && Word(a, 2) == Word(b, 2) &&
         Word(a, 3) == Word(b, 3);
}

bool Free(const tools::Digest& d) {
  return (Word(d, 0) | Word(d, 1) | Word(d, 2) | Word(d, 3)) == 0;
}

// The slots for n digests at most three quarters full: a power of two, at least 64.
size_t SlotsFor(uint64_t n) {
  size_t slots = 64;
  while (n * 4 > slots * 3) slots *= 2;
  return slots;
}

// A shard sizes ahead for at most this many digests: an announcement far above what the logs
// hold (a store whose last sequence is damage) must not take memory for it; past it, tables
// double as they fill.
constexpr uint64_t kMostAhead = uint64_t{1} << 14;

}  // namespace

bool DedupSet::InsertInto(std::vector<tools::Digest>& slots, const tools::Digest& digest) {
  const size_t mask = slots.size() - 1;
  for (size_t k = Spread(digest) & mask;; k = (k + 1) & mask) {
    if (Same(slots[k], digest)) return false;
    if (Free(slots[k])) {
      slots[k] = digest;
      return true;
    }
  }
}

bool DedupSet::Insert(const tools::Digest& digest) {
  // The shard by the last byte, the slot by the first ones: independent of each other.
  Shard& s = shards_[digest[31] % kShards];
  std::lock_guard lock(s.mu);
  if (Free(digest)) return !std::exchange(s.hasZero, true);
  // At most three quarters full, so that probe runs stay short.
  if ((s.used + 1) * 4 > s.slots.size() * 3) {
    // Digests spread evenly over the shards, so each can expect its share of those announced.
    uint64_t share = std::min(announced_.load(std::memory_order_relaxed) / kShards, kMostAhead);
    size_t size = std::max(SlotsFor(share), s.slots.size() * 2);
    std::vector<tools::Digest> grown(size, kFree);
    for (const auto& d : s.slots) {
      if (!Free(d)) InsertInto(grown, d);
    }
    s.slots.swap(grown);
  }
  if (!InsertInto(s.slots, digest)) return false;
  ++s.used;
  return true;
}

}  // namespace morvela::synclog
