/*
 * Implements the one-slot signal and the clock that waits in real time. Notify sets a flag under
 * the signal's lock and wakes its waiters; WaitUntil sleeps on the same condition variable, so a
 * single sleep can end by signal, deadline or stop request.
 */
#include "utils/clock.h"

namespace utils {

void Signal::Notify() {
  std::lock_guard lock(mu_);
  if (closed_ || pending_) return;
  pending_ = true;
  cv_.notify_all();
}

bool Signal::TryTake() {
  std::lock_guard lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

void Signal::Close() {
  std::lock_guard lock(mu_);
  // A signal already pending is left in place and can still be taken.
  closed_ = true;
}

bool Signal::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::nanoseconds Elapsed() override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  Wake WaitUntil(std::chrono::nanoseconds at, Signal* sig, std::stop_token st) override {
    // Without a caller's signal, a private one that nobody notifies supplies the lock and
    // condition variable to sleep on.
    Signal local;
    if (sig == nullptr) sig = &local;
    std::chrono::steady_clock::time_point deadline(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(at));
    std::unique_lock lock(sig->mu_);
    // This returns the predicate's value, so a pending signal wins even if the deadline has passed
    // or a stop was requested.
    if (sig->cv_.wait_until(lock, st, deadline, [&] { return sig->pending_; })) {
      sig->pending_ = false;
      return Wake::kSignal;
    }
    return st.stop_requested() ? Wake::kStop : Wake::kTime;
  }
};

Clock& Clock::Real() {
  static RealClock* clock = new RealClock;  // never destroyed: tasks may use it until exit
  return *clock;
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace utils
