#include "platform/clock/chan.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock/testing/manual_clock.h"

namespace platform::clock {
namespace chan_test {

using std::chrono::seconds;
using testing::ManualClock;

// Starts a task of the clock that records how each of its waits ended; declared before the
// clock, so that it outlives the task.
struct Receiver {
  void Start(ManualClock& clock, Chan<int>& q, Duration wait) {
    clock.Start([&clock, &q, wait, this](std::stop_token st) {
      while (true) {
        int v = 0;
        Got got = q.ReceiveUntil(clock, clock.Now() + wait, st, &v);
        std::lock_guard lock(mu);
        ends.push_back(got == Got::kValue ? v : -static_cast<int>(got));
        if (got == Got::kClosed || got == Got::kStopped) return;
      }
    });
    clock.Settle();
  }
  std::vector<int> Ends() {
    std::lock_guard lock(mu);
    return ends;
  }
  std::mutex mu;
  std::vector<int> ends;  // values, or minus the way a wait ended
};

constexpr int kDeadline = -static_cast<int>(Got::kDeadline);
constexpr int kClosed = -static_cast<int>(Got::kClosed);
constexpr int kStopped = -static_cast<int>(Got::kStopped);

TEST(ClockChan, AWaitingTaskIsIdleAndEachValueOrCloseEndsItAtOnce) {
  Receiver r;
  ManualClock clock;
  Chan<int> q(1);
  r.Start(clock, q, seconds(10));
  // Settled: the task waits on the clock, and no time has to pass for a value to arrive.
  EXPECT_EQ(clock.Waiting(), 1u);
  ASSERT_TRUE(q.TrySend(1));
  clock.Settle();
  EXPECT_EQ(r.Ends(), (std::vector<int>{1}));
  clock.Advance(seconds(9));
  ASSERT_TRUE(q.TrySend(2));
  clock.Settle();
  clock.Advance(seconds(10));
  EXPECT_EQ(r.Ends(), (std::vector<int>{1, 2, kDeadline}));
  // Values sent before a close are still received; then the close ends the wait.
  ASSERT_TRUE(q.TrySend(3));
  q.Close();
  EXPECT_FALSE(q.TrySend(4));
  clock.Settle();
  EXPECT_EQ(r.Ends(), (std::vector<int>{1, 2, kDeadline, 3, kClosed}));
  EXPECT_EQ(clock.LiveTasks(), 0u);
}

TEST(ClockChan, AStoppedWaitEndsAsStopped) {
  Chan<int> q(1);
  Receiver r;
  {
    ManualClock clock;
    r.Start(clock, q, seconds(1000));
  }  // the clock stops its tasks
  EXPECT_EQ(r.Ends(), (std::vector<int>{kStopped}));

  // A receiver outside the clock's tasks, stopped by its caller's token.
  ManualClock clock;
  std::stop_source stop;
  Got got = Got::kValue;
  std::thread t([&] { got = q.ReceiveUntil(clock, clock.Now() + seconds(5), stop.get_token()); });
  while (clock.Waiting() == 0) std::this_thread::yield();
  stop.request_stop();
  t.join();
  EXPECT_EQ(got, Got::kStopped);
}

TEST(ClockChan, SendersBlockedOnAFullQueueGetEveryValueThrough) {
  Receiver r;
  ManualClock clock;
  Chan<int> q(1);
  r.Start(clock, q, seconds(1000));
  constexpr int kValues = 200;
  std::thread sender([&] {
    for (int i = 1; i <= kValues; ++i) EXPECT_TRUE(q.Send(i));
    q.Close();
  });
  sender.join();
  clock.Settle();
  std::vector<int> want;
  for (int i = 1; i <= kValues; ++i) want.push_back(i);
  want.push_back(kClosed);
  EXPECT_EQ(r.Ends(), want);
}

}  // namespace chan_test
}  // namespace platform::clock
