/*
 * Checks the hand-moved clock, the scope and the thread starter by recording what timers and tasks
 * do and comparing it with an exact order or count. Tests on ManualClock can assert right after
 * Advance or Settle, because those return only when the clock's tasks have returned or wait on it
 * again. The Scope tests pass the same ManualClock as both clock and starter. The ThreadStarter
 * test runs on real threads and relies on the destructor's joins before it reads its counters.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/testing/manual_clock.h"

namespace platform::clock {
namespace {

using std::chrono::seconds;
using testing::ManualClock;

// Timers add from the advancing thread and tasks from their own, hence the lock. Tests read items
// directly once Advance has returned.
struct Log {
  std::mutex mu;
  std::vector<std::string> items;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    items.push_back(std::move(s));
  }
};

TEST(ManualClock, FiresTimersAndWakesSleepersInDeadlineOrder) {
  ManualClock clock;
  Log log;
  auto t30 = clock.AfterFunc(seconds(30), [&] { log.Add("timer30"); });
  auto t10 = clock.AfterFunc(seconds(10), [&] { log.Add("timer10"); });
  auto tick = clock.Every(seconds(12), [&] { log.Add("tick"); });
  auto stopped = clock.AfterFunc(seconds(5), [&] { log.Add("never"); });
  EXPECT_TRUE(stopped->Stop());
  clock.Start([&](std::stop_token st) {
    // Advance settles before it moves the time, so this wait is due at 15 s even if the thread
    // starts late. The sleep after it begins at 15 s and is due at 25 s.
    clock.WaitFor(seconds(15), st);
    log.Add("sleeper15");
    clock.Sleep(seconds(10));
    log.Add("sleeper25");
  });
  Duration start = clock.Now();
  clock.Advance(seconds(30));
  // Due at 10, 12, 15, 24, 25 and 30 s. The ticker is then armed for 36 s, which is why one timer
  // is left.
  EXPECT_EQ(log.items, (std::vector<std::string>{"timer10", "tick", "sleeper15", "tick",
                                                 "sleeper25", "timer30"}));
  EXPECT_EQ(clock.Now() - start, seconds(30));
  EXPECT_EQ(clock.ArmedTimers(), 1u);  // the ticker
  EXPECT_TRUE(tick->Stop());
  EXPECT_EQ(clock.ArmedTimers(), 0u);
  clock.Settle();
  EXPECT_EQ(clock.LiveTasks(), 0u);
}

TEST(ManualClock, AdvanceReturnsOnlyWhenNoTaskCanRun) {
  ManualClock clock;
  std::atomic<int> ticks{0}, children{0};
  clock.Start([&](std::stop_token st) {
    while (clock.WaitFor(seconds(1), st)) {
      ticks++;
      // A task started from a task is waited for as well.
      clock.Start([&](std::stop_token) {
        for (int i = 0; i < 1000; i++) std::this_thread::yield();
        children++;
      });
    }
  });
  clock.Advance(seconds(3));
  EXPECT_EQ(ticks.load(), 3);
  EXPECT_EQ(children.load(), 3);
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(ticks.load(), 3);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(ticks.load(), 4);
}

TEST(ManualClock, AHeldArrivalComesBeforeTheNextTimerAndTheWaitItEnds) {
  // A timer hands work to a thread of its own, as a network hands a message to its threads, and
  // that thread ends a task's wait: the next timer comes after both, however slow the thread.
  ManualClock clock;
  Log log;
  std::stop_source arrived;
  clock.Start([&](std::stop_token) {
    if (!clock.WaitFor(seconds(100), arrived.get_token())) log.Add("woken");
  });
  std::thread carrier;
  auto send = clock.AfterFunc(seconds(1), [&] {
    clock.Hold();
    carrier = std::thread([&] {
      for (int i = 0; i < 100; i++) std::this_thread::yield();
      log.Add("arrived");
      // Ends the wait before the hold is released: runnable goes from 1 to 2 with the woken task
      // and then back to 1, so it does not touch zero in between and the 2 s timer cannot fire
      // early.
      arrived.request_stop();
      clock.Release();
    });
  });
  auto next = clock.AfterFunc(seconds(2), [&] { log.Add("next timer"); });
  clock.Advance(seconds(3));
  carrier.join();
  EXPECT_EQ(log.items, (std::vector<std::string>{"arrived", "woken", "next timer"}));
}

TEST(ManualClock, StopTokenEndsAWaitEarlyAndDestructionEndsTheRest) {
  // The two tasks add 1 and 10, so the sum tells which of them has ended.
  std::atomic<int> results{0};
  {
    ManualClock clock;
    std::stop_source src;
    clock.Start([&](std::stop_token) {
      if (!clock.WaitFor(std::chrono::hours(1), src.get_token())) results += 1;
    });
    clock.Start([&](std::stop_token) {
      clock.Sleep(std::chrono::hours(1));  // ended by the clock's destruction
      results += 10;
    });
    clock.Settle();
    EXPECT_EQ(clock.Waiting(), 2u);
    src.request_stop();
    clock.Settle();
    EXPECT_EQ(results.load(), 1);
  }
  EXPECT_EQ(results.load(), 11);
}

TEST(Scope, CloseStopsTimersEndsWaitsAndJoinsTasks) {
  ManualClock clock;
  std::atomic<int> fired{0}, ended{0};
  {
    Scope scope(clock, clock);
    scope.Every(seconds(1), [&] { fired++; });
    scope.AfterFunc(seconds(10), [&] { fired += 100; });
    for (int i = 0; i < 3; i++) {
      scope.Start([&](std::stop_token st) {
        scope.Sleep(std::chrono::hours(1));
        // The scope's own stop ended the sleep, so the token it shares with its tasks already
        // reads as stopped.
        EXPECT_TRUE(st.stop_requested());
        ended++;
      });
    }
    clock.Advance(seconds(2));
    EXPECT_EQ(fired.load(), 2);
    EXPECT_EQ(scope.RunningTasks(), 3u);
  }
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(clock.ArmedTimers(), 0u);
  // The scope counts a task out shortly before its thread leaves the clock's count, so LiveTasks
  // needs this settle.
  clock.Settle();
  EXPECT_EQ(clock.LiveTasks(), 0u);
  clock.Advance(seconds(20));
  EXPECT_EQ(fired.load(), 2);
}

TEST(Scope, NothingStartsOrFiresAfterClose) {
  ManualClock clock;
  Scope scope(clock, clock);
  scope.Close();
  bool ran = false;
  EXPECT_FALSE(scope.Start([&](std::stop_token) { ran = true; }));
  scope.AfterFunc(seconds(1), [&] { ran = true; });
  clock.Advance(seconds(2));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(scope.WaitFor(seconds(1), {}));
}

TEST(Scope, AFaultEndsOnlyItsTask) {
  ManualClock clock;
  std::atomic<int> faults{0}, done{0};
  Scope scope(clock, clock, [&](std::exception_ptr) { faults++; });
  scope.Start([](std::stop_token) { throw std::runtime_error("boom"); });
  scope.AfterFunc(seconds(1), [] { throw std::runtime_error("boom"); });
  scope.Start([&](std::stop_token) { done++; });
  clock.Advance(seconds(1));
  // One comes from the task and one from the timer callback; both go to the scope's handler, not
  // the clock's.
  EXPECT_EQ(faults.load(), 2);
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(scope.RunningTasks(), 0u);
}

TEST(ThreadStarter, RunsTasksAndStopsThemWhenDestroyed) {
  std::atomic<int> stoppedSeen{0}, faults{0};
  {
    ThreadStarter starter([&](std::exception_ptr) { faults++; });
    for (int i = 0; i < 4; i++) {
      EXPECT_TRUE(starter.Start([&](std::stop_token st) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is never true, so only the stop token ends this wait, also when the stop
        // comes before the thread gets here.
        cv.wait(lock, st, [] { return false; });
        stoppedSeen++;
      }));
    }
    starter.Start([](std::stop_token) { throw std::runtime_error("boom"); });
  }
  EXPECT_EQ(stoppedSeen.load(), 4);
  EXPECT_EQ(faults.load(), 1);
}

}  // namespace
}  // namespace platform::clock
