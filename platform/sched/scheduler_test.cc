#include "platform/sched/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <vector>

#include "platform/sched/tasks.h"

namespace platform::sched {
namespace {

using namespace std::chrono_literals;

// Waits (bounded, so a broken scheduler fails instead of hanging) until pred holds.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 10000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(Scheduler, StopAndResetOfOneShotTimers) {
  auto& s = Scheduler::Default();
  std::atomic<int> runs{0};
  auto t = s.AfterFunc(1h, [&] { runs++; });
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop()) << "nothing is pending any more";

  // Reset replaces the pending run: one run, soon.
  auto r = s.AfterFunc(1h, [&] { runs++; });
  EXPECT_TRUE(r->Reset(0ms));
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  EXPECT_FALSE(r->Stop()) << "the run is over";
  // A fired timer can be armed again.
  EXPECT_FALSE(r->Reset(0ms));
  ASSERT_TRUE(Eventually([&] { return runs == 2; }));

  // A timer made unarmed does not run until Reset.
  auto u = s.NewTimer([&] { runs++; });
  EXPECT_FALSE(u->Stop());
  u->Reset(0ms);
  ASSERT_TRUE(Eventually([&] { return runs == 3; }));
}

TEST(Scheduler, StopFromTheThreadHoldingTheCallbacksLockDoesNotDeadlock) {
  auto& s = Scheduler::Default();
  std::mutex mu;
  std::latch started(1);
  std::atomic<bool> done{false};
  std::unique_lock lock(mu);
  auto t = s.AfterFunc(0ms, [&] {
    started.count_down();
    std::lock_guard inner(mu);
    done = true;
  });
  started.wait();
  // The callback is running and blocked on mu: Stop must return without waiting for it.
  EXPECT_FALSE(t->Stop());
  EXPECT_FALSE(t->Reset(1h)) << "resetting a running timer must not wait either";
  EXPECT_TRUE(t->Stop());
  lock.unlock();
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
}

TEST(Scheduler, TimersRunInDeadlineOrder) {
  Scheduler s(1);
  std::mutex mu;
  std::vector<int> order;
  auto add = [&](int v) {
    std::lock_guard lock(mu);
    order.push_back(v);
  };
  auto a = s.AfterFunc(30ms, [&] { add(3); });
  auto b = s.AfterFunc(10ms, [&] { add(1); });
  auto c = s.AfterFunc(20ms, [&] { add(2); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Scheduler, TickerRepeatsUntilStopped) {
  auto& s = Scheduler::Default();
  std::atomic<int> ticks{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto t = s.Every(1ms, [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(2ms);  // longer than the period: ticks must not overlap
    inside--;
    ticks++;
  });
  ASSERT_TRUE(Eventually([&] { return ticks >= 5; }));
  t->Stop();
  int after = ticks;
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(ticks.load(), after + 1) << "at most the run in flight may finish after Stop";
  EXPECT_FALSE(overlapped.load());
}

TEST(Tasks, OwnerStopsAndJoinsItsTasks) {
  std::atomic<int> finished{0};
  {
    Tasks tasks;
    for (int i = 0; i < 3; i++) {
      tasks.Start([&](std::stop_token st) {
        while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
        finished++;
      });
    }
  }
  EXPECT_EQ(finished, 3);

  Tasks tasks;
  tasks.Start([&](std::stop_token) { finished++; });
  tasks.Wait();
  EXPECT_EQ(finished, 4);
}

}  // namespace
}  // namespace platform::sched
