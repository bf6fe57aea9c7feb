/*
 * Drives the timer from NewBackoffTimerChan on a fake clock, so its delays are checked without
 * real waiting. A Wait that has to block runs on a second thread, while the test thread lets it
 * register with the clock and then advances time, notifies release or requests a stop.
 */
#include "utils/backoff.h"

#include <gtest/gtest.h>

#include <future>

#include "utils/fake_clock.h"

namespace utils {
namespace {

using namespace std::chrono_literals;

TEST(BackoffTimerChan, StepsRepeatTheLastAndReset) {
  FakeClock clock;
  auto b = NewBackoffTimerChan({5s, 5s, 30s}, clock);
  std::stop_source never;
  int waits = 0;
  auto step = [&](std::chrono::seconds advance) {
    auto w = std::async(std::launch::async, [&] { return b->Wait(never.get_token()); });
    // Moving the clock before the wait has registered could place its deadline beyond the new time
    // and leave w.get() blocked.
    clock.AwaitWaits(++waits);
    clock.Advance(advance);
    return w.get();
  };
  EXPECT_EQ(step(5s), 5s);
  EXPECT_EQ(step(5s), 5s);
  EXPECT_EQ(step(30s), 30s);
  EXPECT_EQ(step(30s), 30s);
  b->Reset();
  EXPECT_EQ(step(5s), 5s);

  // A wait ended early by release still reports its delay.
  auto w = std::async(std::launch::async, [&] { return b->Wait(never.get_token()); });
  clock.AwaitWaits(++waits);
  b->release.Notify();
  EXPECT_EQ(w.get(), 5s);
}

TEST(BackoffTimerChan, StoppedTokenReturnsZero) {
  FakeClock clock;
  auto b = NewBackoffTimerChan({5s}, clock);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(b->Wait(stopped.get_token()), 0ns);

  std::stop_source later;
  auto w = std::async(std::launch::async, [&] { return b->Wait(later.get_token()); });
  // The wait with the already stopped token was counted too, so 2 means that this one has begun.
  clock.AwaitWaits(2);
  later.request_stop();
  EXPECT_EQ(w.get(), 0ns);
}

}  // namespace
}  // namespace utils
