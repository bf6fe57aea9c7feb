/*
 * Checks that the cache keeps the first value of a key and that its separate entry counter agrees
 * with the map, first step by step and then under competing threads.
 */
#include "wuzo_chain/mining/cache/cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace wuzo_chain::mining::cache {
namespace {

TEST(Cache, SetKeepsFirstValueAndCountFollowsEntries) {
  TransCache c;
  EXPECT_TRUE(c.Set("a", 1));
  EXPECT_FALSE(c.Set("a", 2));
  EXPECT_EQ(std::any_cast<int>(*c.Get("a")), 1);
  EXPECT_EQ(c.GetLen(), 1);

  EXPECT_FALSE(c.GetAndDel("b").has_value());
  EXPECT_EQ(c.GetLen(), 1);
  auto v = c.GetAndDel("a");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(std::any_cast<int>(*v), 1);
  EXPECT_FALSE(c.Exists("a"));
  EXPECT_FALSE(c.Get("a").has_value());
  EXPECT_EQ(c.GetLen(), 0);
}

// All four threads use the same 500 keys. Each takes a key right after trying to set it, so
// whatever the interleaving, no entry outlives the last take.
TEST(Cache, ConcurrentSetAndTakeCountOnce) {
  Cache<int, int> c;
  std::atomic<int> stored{0}, taken{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int k = 0; k < 500; ++k) {
        if (c.Set(k, k)) stored++;
        if (c.GetAndDel(k)) taken++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.GetLen(), stored - taken);
  EXPECT_EQ(c.GetLen(), 0);
}

}  // namespace
}  // namespace wuzo_chain::mining::cache
