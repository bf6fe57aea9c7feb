#include "quellnet/nodeStore/address.h"

#include <gtest/gtest.h>

#include "quellnet/nodeStore/expire_lru.h"

namespace quellnet::nodeStore {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  ExpiringLru::Clock::time_point t{};
  std::function<ExpiringLru::Clock::time_point()> Fn() {
    return [this] { return t; };
  }
};

TEST(AddressTest, BuildAddrHashesTwice) {
  // SHA-256 of the SHA-256 of the empty input.
  AddressNet a = BuildAddr("");
  ASSERT_EQ(a.size(), 32u);
  const unsigned char want[] = {0x5d, 0xf6, 0xe0, 0xe2, 0x76, 0x13, 0x59, 0xd3, 0x0a, 0x82, 0x75,
                                0x05, 0x8e, 0x29, 0x9f, 0xcc, 0x03, 0x81, 0x53, 0x45, 0x45, 0xf5,
                                0x5c, 0xf4, 0x3e, 0x41, 0x98, 0x3f, 0x5d, 0x4c, 0x94, 0x56};
  EXPECT_EQ(a, std::string(reinterpret_cast<const char*>(want), 32));
  EXPECT_EQ(BuildAddr("key").size(), 32u);
}

TEST(AddressTest, TextIsMemoisedByContentUntilItExpires) {
  FakeClock clock;
  ExpiringLru memo(10, 30min, clock.Fn(), false);
  EXPECT_EQ(B58String(std::string(32, '\0'), memo), std::string(32, '1'));
  EXPECT_EQ(B58String("", memo), "");
  EXPECT_EQ(memo.Len(), 2u);

  std::string addr = "\x01\x02";
  EXPECT_EQ(B58String(addr, memo), "5T");
  // A planted text shows that the second call within 30 minutes does not encode.
  memo.Add(addr, std::string("memo"));
  clock.t += 29min;
  EXPECT_EQ(B58String(addr, memo), "memo");
  clock.t += 2min;
  EXPECT_EQ(B58String(addr, memo), "5T");
  // A value that is not a text counts as a miss; a changed address gets its own text.
  memo.Add(addr, 5);
  EXPECT_EQ(B58String(addr, memo), "5T");
  addr[0] = 0;
  EXPECT_EQ(B58String(addr, memo), "13");
}

TEST(ExpiringLruTest, EvictsLeastRecentlyUsedAndSweepsExpired) {
  FakeClock clock;
  ExpiringLru lru(2, 10s, clock.Fn(), false);
  lru.Add("a", 1);
  lru.Add("b", 2);
  ASSERT_TRUE(lru.Get("a"));  // b is now the least recently used
  lru.Add("c", 3);
  EXPECT_FALSE(lru.Get("b"));
  EXPECT_EQ(std::any_cast<int>(*lru.Get("a")), 1);
  clock.t += 5s;
  lru.Add("c", 4);  // renews c
  clock.t += 6s;
  EXPECT_FALSE(lru.Get("a"));
  lru.RemoveExpired();
  EXPECT_EQ(lru.Len(), 1u);
  EXPECT_EQ(std::any_cast<int>(*lru.Get("c")), 4);
}

TEST(ExpiringLruTest, BackgroundTaskStopsWithTheCache) {
  ExpiringLru lru(10, 1ms);
  lru.Add("a", 1);
  // Destruction must not wait for the sweep interval or hang.
}

}  // namespace
}  // namespace quellnet::nodeStore
