// The engine's pool: work never waits behind work that blocks, the threads a burst started end
// once idle, down to those kept, and work offered only to a watching thread is kept otherwise.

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

// Work queued behind one that waits for it gets a thread even while the pool goes away: the
// destructor runs the queue, and must not leave the waiting one waiting for ever.
TEST(Pool, StopsWhileWorkWaitsForWorkQueuedBehindIt) {
  std::promise<void> inner;
  std::shared_future<void> innerRan = inner.get_future().share();
  std::promise<void> started;
  std::atomic<bool> outerDone{false};
  {
    Pool pool(1, 50ms);
    pool.Submit([&] {
      started.set_value();
      innerRan.wait();
      outerDone = true;
    });
    started.get_future().wait();
    pool.Submit([&] { inner.set_value(); });
  }
  EXPECT_TRUE(outerDone);
}

// Work offered only if a thread will take it unwoken is kept, untouched, while no thread watches
// the queue: in a new pool, and while its one thread runs work that waits.
TEST(Pool, OffersAreKeptWhileNoThreadWatches) {
  // Before the pool, which joins its threads: the worker may still be at release's future when
  // the test body ends.
  std::promise<void> started, release;
  Pool pool(1, 50ms);
  bool ran = false;
  std::function<void()> offer = [&] { ran = true; };
  EXPECT_FALSE(pool.SubmitIfWatched(offer));
  ASSERT_TRUE(offer);
  pool.Submit([&] {
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();
  EXPECT_FALSE(pool.SubmitIfWatched(offer));
  ASSERT_TRUE(offer);
  release.set_value();
  offer();
  EXPECT_TRUE(ran);
}

// Once a watcher has lost its processor (a busy machine), the thread that runs out of work
// sleeps at once instead of watching the queue: an offer made as it finishes is kept. A thread
// that the pool's watcher started meanwhile, for work that stood still while the only thread was
// slow to come back, is on its way to the queue and may rightly take an offer; that takes a
// stall, so it is rare, where a thread that watched past the gate took nearly every offer.
TEST(Pool, NoThreadWatchesWhileTheGateIsShut) {
  constexpr int kAttempts = 20;
  std::atomic<int> offersRun{0};
  Pool pool(1, 50ms);
  // A loss seen a minute from now shuts the gate until then.
  const auto later = platform::net::Spin::Clock::now() + 1min;
  ASSERT_TRUE(pool.spin().Enter(later));
  pool.spin().Leave(true, later);
  int taken = 0;
  for (int i = 0; i < kAttempts; i++) {
    std::promise<void> ran;
    pool.Submit([&] { ran.set_value(); });
    ran.get_future().wait();
    std::function<void()> offer = [&] { offersRun++; };
    if (pool.SubmitIfWatched(offer)) taken++;
  }
  EXPECT_LT(taken, kAttempts / 2) << taken << " of " << kAttempts << " offers taken";
}

}  // namespace pool_test
}  // namespace quellnet::engine
