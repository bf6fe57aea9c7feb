#pragma once

// A bounded, closable queue between tasks: senders wait for room, receivers wait for a value.
// A receiver may wait on a Clock instead: a task that waits there for a value waits on its clock,
// so a manual clock counts it idle and moves on, and the wait can end at a deadline of that clock
// as well; a value or a close ends either wait at once, without polling.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"

namespace platform::clock {

// How a wait of ReceiveUntil ended.
enum class Got { kValue, kDeadline, kClosed, kStopped };

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room; false when the queue is closed or st is stopped first. The wait is not one
  // of a clock: a clock's task that sends this way may block outside its clock.
  bool Send(T v, std::stop_token st = {}) {
    std::vector<std::stop_source> wake;
    {
      std::unique_lock lock(mu_);
      if (!changed_.wait(lock, st, [&] { return closed_ || items_.size() < capacity_; }) || closed_)
        return false;
      items_.push_back(std::move(v));
      wake = WakeLocked();
    }
    for (auto& w : wake) w.request_stop();
    return true;
  }

  // Never waits: false when the queue is full or closed.
  bool TrySend(T v) {
    std::vector<std::stop_source> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
      wake = WakeLocked();
    }
    for (auto& w : wake) w.request_stop();
    return true;
  }

  // Waits for a value; nothing once the queue is closed and drained, or when st is stopped.
  std::optional<T> Receive(std::stop_token st = {}) {
    std::unique_lock lock(mu_);
    if (!changed_.wait(lock, st, [&] { return closed_ || !items_.empty(); }) || items_.empty())
      return std::nullopt;
    return PopLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Waits on clock until a value comes (kValue, stored in *out), the clock reaches deadline
  // (kDeadline), the queue is closed and drained (kClosed), or st or the clock stops the wait
  // (kStopped).
  Got ReceiveUntil(Clock& clock, Duration deadline, std::stop_token st, T* out = nullptr) {
    while (true) {
      Waiter self;
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          T v = PopLocked();
          if (out) *out = std::move(v);
          return Got::kValue;
        }
        if (closed_) return Got::kClosed;
        waiters_.push_back(&self);
      }
      const Duration now = clock.Now();
      bool waited = false;
      if (now < deadline && !st.stop_requested()) {
        std::stop_callback byCaller(st, [&] { self.wake.request_stop(); });
        waited = clock.WaitFor(std::min(deadline - now, kLongestWait), self.wake.get_token());
      }
      bool notified;
      {
        std::lock_guard lock(mu_);
        waiters_.remove(&self);
        notified = self.notified;
        if (!items_.empty() || closed_) continue;
      }
      if (st.stop_requested() || (!waited && !notified && now < deadline)) return Got::kStopped;
      if (clock.Now() >= deadline) return Got::kDeadline;
    }
  }

  // Waits on clock for a value; nothing once the queue is closed and drained, or when st or the
  // clock stops the wait.
  std::optional<T> Receive(Clock& clock, std::stop_token st) {
    T v{};
    if (ReceiveUntil(clock, kForever, st, &v) != Got::kValue) return std::nullopt;
    return v;
  }

  // Receivers drain what is left, then get nothing; senders fail.
  void Close() {
    std::vector<std::stop_source> wake;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      wake = WakeLocked();
    }
    for (auto& w : wake) w.request_stop();
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  // One wait in progress; its source is stopped to end the wait early.
  struct Waiter {
    std::stop_source wake;
    bool notified = false;  // guarded by mu_
  };
  // Far enough for any deadline, near enough that a clock adding it to its time cannot overflow.
  static constexpr Duration kLongestWait = std::chrono::hours(24 * 365);
  static constexpr Duration kForever = Duration::max();

  // Wakes the waits on the queue itself and returns the clock waits to end once the lock is let
  // go: stopping one runs the clock's own callbacks.
  std::vector<std::stop_source> WakeLocked() {
    changed_.notify_all();
    std::vector<std::stop_source> out;
    for (Waiter* w : waiters_) {
      w->notified = true;
      out.push_back(w->wake);
    }
    return out;
  }
  T PopLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return v;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any changed_;  // for the waits that are not on a clock
  std::deque<T> items_;
  std::list<Waiter*> waiters_;
  bool closed_ = false;
};

}  // namespace platform::clock
