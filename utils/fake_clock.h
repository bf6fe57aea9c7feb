#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "utils/clock.h"

namespace utils {

// A clock that moves only when a test says so. Waits on it end when Advance reaches their
// deadline, so tests of timed loops never wait for real time.
class FakeClock : public Clock {
 public:
  // Starts at a fixed wall-clock time (2024-03-15 10:30:45 UTC).
  FakeClock();

  std::chrono::system_clock::time_point Now() override;
  std::chrono::nanoseconds Elapsed() override { return elapsed_.load(); }
  Wake WaitUntil(std::chrono::nanoseconds at, Signal* sig, std::stop_token st) override;

  // Moves both the wall clock and monotonic time forward.
  void Advance(std::chrono::nanoseconds d);
  // Sets the wall clock forward or back without moving monotonic time, as an operator would.
  void JumpWall(std::chrono::nanoseconds d);

  // The number of waits begun so far; a wait counts once it will see every later Advance.
  int Waits();
  // Blocks (without any time-out) until at least n waits have begun.
  void AwaitWaits(int n);

 private:
  std::atomic<std::chrono::nanoseconds> elapsed_{};
  std::atomic<std::chrono::nanoseconds> wall_;
  std::mutex mu_;
  std::condition_variable waitsCv_;
  std::multiset<Signal*> waiting_;
  int waits_ = 0;
};

}  // namespace utils
