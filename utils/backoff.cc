#include "utils/backoff.h"

#include <algorithm>

namespace utils {

BackoffTimerChan::BackoffTimerChan(std::vector<std::chrono::nanoseconds> iv, Clock& clock)
    : interval(std::move(iv)), clock_(clock) {}

std::chrono::nanoseconds BackoffTimerChan::Wait(std::stop_token st) {
  const int32_t last = static_cast<int32_t>(interval.size()) - 1;
  int32_t i = index.load();
  // Read, test and advance as one step, so two waiters never skip a delay between them.
  while (!index.compare_exchange_weak(i, std::min(i + 1, last))) {
  }
  std::chrono::nanoseconds d = interval[std::clamp(i, 0, last)];
  if (clock_.WaitFor(d, &release, st) == Wake::kStop) return std::chrono::nanoseconds(0);
  return d;
}

std::unique_ptr<BackoffTimerChan> NewBackoffTimerChan(
    std::vector<std::chrono::nanoseconds> interval, Clock& clock) {
  return std::make_unique<BackoffTimerChan>(std::move(interval), clock);
}

}  // namespace utils
