/*
 * Implements a clock whose time is two atomic counters moved by the test. WaitUntil records its
 * signal and raises the wait count before it sleeps, AwaitWaits lets the test see that count, and
 * Advance wakes the recorded signals to look at the new time.
 */
#include "utils/fake_clock.h"

#include <vector>

namespace utils {

using std::chrono::nanoseconds;

FakeClock::FakeClock() : wall_(std::chrono::seconds(1710498645)) {}

std::chrono::system_clock::time_point FakeClock::Now() {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(wall_.load()));
}

Wake FakeClock::WaitUntil(nanoseconds at, Signal* sig, std::stop_token st) {
  Signal local;
  if (sig == nullptr) sig = &local;
  {
    std::lock_guard lock(mu_);
    waiting_.insert(sig);
    ++waits_;
  }
  waitsCv_.notify_all();
  Wake w;
  {
    std::unique_lock lock(sig->mu_);
    bool woke = sig->cv_.wait(lock, st, [&] { return sig->pending_ || elapsed_.load() >= at; });
    // The signal is looked at first, so it wins when the deadline has been reached as well.
    if (woke && sig->pending_) {
      sig->pending_ = false;
      w = Wake::kSignal;
    } else {
      w = woke ? Wake::kTime : Wake::kStop;
    }
  }
  // Taken after the signal's lock is released: Advance locks mu_ and then the signal, and nesting
  // them the other way round could deadlock.
  std::lock_guard lock(mu_);
  // Erases one entry by iterator; erasing by value would also drop other waits on the same signal.
  waiting_.erase(waiting_.find(sig));
  return w;
}

void FakeClock::Advance(nanoseconds d) {
  wall_.store(wall_.load() + d);
  elapsed_.store(elapsed_.load() + d);
  // A waiter checks the time under its signal's lock, so taking that lock here before waking it
  // means no waiter can miss the new time.
  std::lock_guard lock(mu_);
  for (Signal* s : waiting_) {
    std::lock_guard slock(s->mu_);
    s->cv_.notify_all();
  }
}

void FakeClock::JumpWall(nanoseconds d) { wall_.store(wall_.load() + d); }

int FakeClock::Waits() {
  std::lock_guard lock(mu_);
  return waits_;
}

void FakeClock::AwaitWaits(int n) {
  std::unique_lock lock(mu_);
  waitsCv_.wait(lock, [&] { return waits_ >= n; });
}

}  // namespace utils
