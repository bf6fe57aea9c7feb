#include "wuzo_chain/mining/task/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace wuzo_chain::mining::task {
namespace {

using namespace std::chrono_literals;

// Counts runs and lets the test wait for a number of them without timing anything.
struct Counter {
  void Hit() {
    std::lock_guard lock(mu);
    n++;
    cv.notify_all();
  }
  void WaitFor(int want) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return n >= want; });
  }
  int Get() {
    std::lock_guard lock(mu);
    return n;
  }
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
};

TEST(TaskManager, RunsRepeatedlyUntilStopped) {
  platform::sched::Scheduler sched(2);
  TaskManager tm(sched);
  Counter c;
  ASSERT_TRUE(tm.Do("a", 1ms, [&] { c.Hit(); }));
  EXPECT_TRUE(tm.Exists("a"));
  EXPECT_FALSE(tm.Do("a", 1ms, [] {}));  // the name is taken
  EXPECT_FALSE(tm.Do("b", 0ms, [] {}));
  EXPECT_FALSE(tm.Exists("b"));
  c.WaitFor(3);
  auto t = tm.Get("a");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->Status());
  ASSERT_TRUE(tm.Stop("a"));
  EXPECT_FALSE(t->Status());
  EXPECT_FALSE(tm.Exists("a"));
  EXPECT_FALSE(tm.Stop("a"));
  // Stop waited for a run in progress, so the count no longer moves.
  const int after = c.Get();
  t->Exec();
  EXPECT_EQ(c.Get(), after + 1);
  EXPECT_FALSE(t->Stop());
  EXPECT_TRUE(tm.Do("a", 1ms, [] {}));  // a stopped name can be used again
}

TEST(TaskManager, JobMayStopItselfAndDestructionStopsAll) {
  auto sched = std::make_unique<platform::sched::Scheduler>(2);
  Counter c;
  {
    TaskManager tm(*sched);
    ASSERT_TRUE(tm.Do("self", 1ms, [&] {
      c.Hit();
      tm.Stop("self");
    }));
    c.WaitFor(1);
    ASSERT_TRUE(tm.Do("other", 1ms, [&] { c.Hit(); }));
    c.WaitFor(2);
  }
  const int after = c.Get();
  // Joining the scheduler's threads shows that no run of a destroyed job came later.
  sched.reset();
  EXPECT_EQ(c.Get(), after);
}

}  // namespace
}  // namespace wuzo_chain::mining::task
