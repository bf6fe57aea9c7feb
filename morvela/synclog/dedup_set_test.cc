#include "morvela/synclog/dedup_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace morvela::synclog {
namespace {

tools::Digest DigestOf(uint64_t n, uint8_t shard) {
  tools::Digest d{};
  std::memcpy(d.data(), &n, sizeof n);
  d[31] = shard;
  return d;
}

TEST(DedupSetTest, EachDigestIsNewOnceThroughGrowthAndCollisions) {
  // Many digests in one shard that share their low slot bits, so that the table grows and
  // probes past taken slots; the all-zero digest is an ordinary member. Announced counts change
  // how far a table grows at once: none, fewer than come, and far more than the logs could hold.
  std::vector<tools::Digest> all{tools::Digest{}};
  for (uint64_t n = 1; n <= 5000; ++n) all.push_back(DigestOf(n << 20, 7));
  for (uint64_t n = 1; n <= 5000; ++n) all.push_back(DigestOf(n, static_cast<uint8_t>(n)));
  for (uint64_t announced : {uint64_t{0}, uint64_t{3000}, uint64_t{1} << 40}) {
    DedupSet set;
    set.Reserve(announced);
    for (size_t k = 0; k < all.size(); ++k) {
      EXPECT_TRUE(set.Insert(all[k])) << announced << " " << k;
      // Announced again halfway, as the next cluster's replay starts.
      if (k == all.size() / 2) set.Reserve(announced);
    }
    for (const auto& d : all) EXPECT_FALSE(set.Insert(d)) << announced;
  }
}

TEST(DedupSetTest, DigestsThatDifferInOneByteAnywhereAreDifferent) {
  // Digests are compared in whole words: a byte of any word must tell two apart, and a digest
  // that is zero but for one byte is not a free slot.
  DedupSet set;
  tools::Digest base{};
  base.fill(0x5a);
  ASSERT_TRUE(set.Insert(base));
  for (size_t at = 0; at < base.size(); ++at) {
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0xa5}}) {
      tools::Digest d = base;
      d[at] = v;
      EXPECT_TRUE(set.Insert(d)) << at << " " << int{v};
      EXPECT_FALSE(set.Insert(d)) << at << " " << int{v};
      tools::Digest alone{};
      alone[at] = v == 0 ? 1 : v;
      EXPECT_TRUE(set.Insert(alone)) << at;
      EXPECT_FALSE(set.Insert(alone)) << at;
    }
  }
  EXPECT_FALSE(set.Insert(base));
}

TEST(DedupSetTest, ConcurrentInsertsOfTheSameDigestsAdmitEachOnce) {
  DedupSet set;
  std::atomic<int> admitted{0};
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.emplace_back([&] {
        for (uint64_t n = 0; n < 20000; ++n) {
          if (set.Insert(DigestOf(n * 2654435761u, static_cast<uint8_t>(n)))) ++admitted;
        }
      });
    }
  }
  EXPECT_EQ(admitted.load(), 20000);
}

}  // namespace
}  // namespace morvela::synclog
