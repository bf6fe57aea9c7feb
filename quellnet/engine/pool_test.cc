// The engine's pool: work never waits behind work that blocks, and the threads a burst started
// end once idle, down to those kept.

#include "quellnet/engine/pool.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace quellnet::engine {
namespace pool_test {

using namespace std::chrono_literals;

TEST(Pool, GrowsWhileWorkWaitsAndShrinksWhenIdle) {
  Pool pool(2, 50ms);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  constexpr int kBlocked = 40;
  std::atomic<int> started{0};
  for (int i = 0; i < kBlocked; i++) {
    pool.Submit([&] {
      started++;
      released.wait();
    });
  }
  std::promise<void> ran;
  pool.Submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_GT(pool.Threads(), static_cast<size_t>(kBlocked));
  release.set_value();
  for (int i = 0; i < 2000 && pool.Threads() > 2; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.Threads(), 2u);
  EXPECT_EQ(started, kBlocked);
  // The threads kept still serve.
  std::promise<void> again;
  pool.Submit([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(20s), std::future_status::ready);
}

}  // namespace pool_test
}  // namespace quellnet::engine
