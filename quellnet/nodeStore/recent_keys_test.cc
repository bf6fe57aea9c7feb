#include "quellnet/nodeStore/recent_keys.h"

#include <gtest/gtest.h>

#include "utils/fake_clock.h"

namespace quellnet::nodeStore {
namespace recent_keys_test {

using namespace std::chrono_literals;

TEST(RecentKeys, HeldForTheirTimeAndUpToTheBound) {
  utils::FakeClock clock;
  RecentKeys keys(3, 10s, clock);
  EXPECT_TRUE(keys.Insert("a"));
  EXPECT_FALSE(keys.Insert("a"));
  clock.Advance(9s);
  EXPECT_FALSE(keys.Insert("a"));  // a repeat does not renew it
  EXPECT_TRUE(keys.Insert("b"));
  clock.Advance(1s);
  EXPECT_TRUE(keys.Insert("a"));  // ten seconds after it was noted
  EXPECT_EQ(keys.Size(), 2u);
  // Past the bound the oldest leaves first.
  EXPECT_TRUE(keys.Insert("c"));
  EXPECT_TRUE(keys.Insert("d"));
  EXPECT_EQ(keys.Size(), 3u);
  EXPECT_TRUE(keys.Insert("b"));
  EXPECT_FALSE(keys.Insert("d"));
}

}  // namespace recent_keys_test
}  // namespace quellnet::nodeStore
