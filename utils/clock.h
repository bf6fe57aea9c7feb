#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace utils {

// A one-slot wake-up signal: Notify never blocks, and a pending signal is not doubled.
class Signal {
 public:
  void Notify();
  // Takes the pending signal, if any.
  bool TryTake();
  // Later Notify calls are ignored.
  void Close();
  bool Closed();

 private:
  friend class Clock;
  friend class RealClock;
  friend class FakeClock;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
  bool closed_ = false;
};

enum class Wake { kTime, kSignal, kStop };

// The time source and the waits of the timed facilities, so that tests drive them with a fake
// and never wait for real time.
class Clock {
 public:
  virtual ~Clock() = default;

  // The wall clock.
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Monotonic time since an arbitrary origin; deadlines of waits are given in it.
  virtual std::chrono::nanoseconds Elapsed() = 0;
  // Waits until Elapsed() reaches at, a signal on sig (which is taken; sig may be null), or a stop
  // request on st, whichever comes first.
  virtual Wake WaitUntil(std::chrono::nanoseconds at, Signal* sig, std::stop_token st) = 0;

  Wake WaitFor(std::chrono::nanoseconds d, Signal* sig, std::stop_token st) {
    return WaitUntil(Elapsed() + d, sig, st);
  }

  // The process's real clock.
  static Clock& Real();
};

// Unix seconds and milliseconds of a wall-clock time point.
int64_t UnixSeconds(std::chrono::system_clock::time_point t);
int64_t UnixMillis(std::chrono::system_clock::time_point t);

}  // namespace utils
