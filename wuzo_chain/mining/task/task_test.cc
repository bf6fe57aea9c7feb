#include "wuzo_chain/mining/task/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/clock/testing/manual_clock.h"

namespace wuzo_chain::mining::task {
namespace {

using namespace std::chrono_literals;
using platform::clock::testing::ManualClock;

TEST(TaskManager, RunsInDeadlineOrderUntilStopped) {
  ManualClock clock;
  TaskManager tm(clock);
  std::string log;  // written only on the advancing thread
  ASSERT_TRUE(tm.Do("a", 3s, [&] { log += 'a'; }));
  ASSERT_TRUE(tm.Do("b", 2s, [&] { log += 'b'; }));
  EXPECT_TRUE(tm.Exists("a"));
  EXPECT_FALSE(tm.Do("a", 1s, [] {}));  // the name is taken
  EXPECT_FALSE(tm.Do("c", 0s, [] {}));
  EXPECT_FALSE(tm.Exists("c"));

  // The first run comes after one interval; at 6 s "a" was due first, having been armed first.
  clock.Advance(1s);
  EXPECT_EQ(log, "");
  clock.Advance(5s);
  EXPECT_EQ(log, "babab");

  auto a = tm.Get("a");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->Status());
  ASSERT_TRUE(tm.Stop("a"));
  EXPECT_FALSE(a->Status());
  EXPECT_FALSE(tm.Exists("a"));
  EXPECT_FALSE(tm.Stop("a"));
  EXPECT_FALSE(a->Stop());
  clock.Advance(6s);
  EXPECT_EQ(log, "bababbbb");
  a->Exec();  // a stopped job still runs on demand
  EXPECT_EQ(log, "bababbbba");

  // A stopped name can be used again, by a new job.
  ASSERT_TRUE(tm.Do("a", 1s, [&] { log += 'A'; }));
  clock.Advance(1s);
  EXPECT_EQ(log, "bababbbbaA");
}

TEST(TaskManager, StopWaitsForARunInProgressUnlessCalledFromIt) {
  ManualClock clock;
  TaskManager tm(clock);
  std::atomic<bool> entered{false}, release{false}, finished{false};
  ASSERT_TRUE(tm.Do("slow", 1s, [&] {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  }));
  auto slow = tm.Get("slow");
  std::thread advancing([&] { clock.Advance(1s); });
  while (!entered) std::this_thread::yield();
  std::atomic<bool> finishedAtStop{false};
  std::thread stopping([&] {
    tm.Stop("slow");
    finishedAtStop = finished.load();
  });
  // Released only once Stop has unscheduled the job, so Stop can only see the run finished by
  // waiting for it.
  while (slow->Status()) std::this_thread::yield();
  release = true;
  stopping.join();
  advancing.join();
  EXPECT_TRUE(finishedAtStop.load());

  // A job that stops itself does not wait for itself.
  int runs = 0;
  ASSERT_TRUE(tm.Do("self", 1s, [&] {
    runs++;
    EXPECT_TRUE(tm.Stop("self"));
  }));
  clock.Advance(5s);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(tm.Exists("self"));
}

TEST(TaskManager, DestructionStopsEveryJob) {
  ManualClock clock;
  int runs = 0;
  {
    TaskManager tm(clock);
    ASSERT_TRUE(tm.Do("x", 1s, [&] { runs++; }));
    ASSERT_TRUE(tm.Do("y", 2s, [&] { runs++; }));
    clock.Advance(2s);
    EXPECT_EQ(runs, 3);
  }
  EXPECT_EQ(clock.ArmedTimers(), 0u);
  clock.Advance(10s);
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace wuzo_chain::mining::task
