#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

#include "utils/clock.h"

namespace utils {

// Waits through a list of delays, one step further on each Wait; the last delay repeats.
class BackoffTimerChan {
 public:
  BackoffTimerChan(std::vector<std::chrono::nanoseconds> interval, Clock& clock);

  // Waits the current step's delay and returns it; returns 0 at once when st is stopped. A
  // signal on release ends the wait early.
  std::chrono::nanoseconds Wait(std::stop_token st);
  // Starts over at the first delay; safe while another task waits.
  void Reset() { index.store(0); }

  const std::vector<std::chrono::nanoseconds> interval;  // at least one: the caller's limit
  std::atomic<int32_t> index{0};
  Signal release;

 private:
  Clock& clock_;
};

std::unique_ptr<BackoffTimerChan> NewBackoffTimerChan(
    std::vector<std::chrono::nanoseconds> interval, Clock& clock = Clock::Real());

}  // namespace utils
