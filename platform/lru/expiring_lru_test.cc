#include "platform/lru/expiring_lru.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

namespace platform::lru {
namespace {

using namespace std::chrono_literals;

// The cache's ticker may still be running its purge when a test returns (stopping a timer never
// waits for its callback), so the time it reads is shared with the callback, not on the stack.
struct FakeClock {
  using Clock = ExpiringLRU<std::string, int>::Clock;
  struct Shared {
    std::mutex mu;
    Clock::time_point t{};
  };
  std::shared_ptr<Shared> s = std::make_shared<Shared>();
  void Advance(Clock::duration d) {
    std::lock_guard l(s->mu);
    s->t += d;
  }
  auto Now() {
    return [s = s] {
      std::lock_guard l(s->mu);
      return s->t;
    };
  }
};

TEST(ExpiringLRU, EntriesExpireAfterTheirTime) {
  FakeClock clock;
  ExpiringLRU<std::string, int> cache(10, 5s, clock.Now());
  cache.Add("a", 1);
  clock.Advance(4s);
  cache.Add("b", 2);
  EXPECT_EQ(cache.Get("a"), 1);
  clock.Advance(1s);  // a's five seconds are over, b's are not
  EXPECT_EQ(cache.Get("a"), std::nullopt);
  EXPECT_EQ(cache.Get("b"), 2);
  cache.Add("b", 3);  // replacing restarts the expiry
  clock.Advance(4s);
  EXPECT_EQ(cache.Get("b"), 3);
  clock.Advance(1s);
  cache.Purge();
  EXPECT_EQ(cache.Len(), 0u);
}

TEST(ExpiringLRU, FullCacheEvictsTheLeastRecentlyUsed) {
  FakeClock clock;
  ExpiringLRU<std::string, int> forever(3, 0s, clock.Now());
  forever.Add("a", 1);
  forever.Add("b", 2);
  forever.Add("c", 3);
  EXPECT_EQ(forever.Get("a"), 1);  // b is now the least recently used
  EXPECT_TRUE(forever.Add("d", 4));
  EXPECT_FALSE(forever.Contains("b"));
  EXPECT_TRUE(forever.Contains("a") && forever.Contains("c") && forever.Contains("d"));
  clock.Advance(24h * 365);
  forever.Purge();
  EXPECT_EQ(forever.Len(), 3u);  // no expiry
  EXPECT_TRUE(forever.Remove("a"));
  EXPECT_FALSE(forever.Remove("a"));
}

TEST(ExpiringLRU, BackgroundTickerRemovesExpiredEntries) {
  ExpiringLRU<std::string, int> cache(10, 1ms);
  cache.Add("a", 1);
  while (cache.Len() != 0) std::this_thread::sleep_for(10ms);  // ends once the ticker purged
}

}  // namespace
}  // namespace platform::lru
