#pragma once

// What one peer has in dispatch at once (handlers and version callbacks), over all its sessions
// with one engine. A session of a peer at its limit holds the frame it read and reads nothing
// more until one of the peer's own has finished, so a peer whose handlers block holds back
// itself and nobody else, however many sessions it opens.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

namespace quellnet::engine {

class DispatchBudget {
 public:
  explicit DispatchBudget(int limit) : limit_(limit < 1 ? 1 : limit) {}

  // Takes one unit once the peer has room for it; false, taking nothing, when stop() holds once
  // woken (see WakeAll).
  template <class Stop>
  bool Take(Stop stop) {
    if (TryTake()) return true;
    std::unique_lock l(mu_);
    waiting_++;
    bool taken = false;
    freed_.wait(l, [&] { return (taken = TryTake()) || stop(); });
    waiting_--;
    return taken;
  }
  // For a caller that must not wait (an event loop): takes one unit when there is room, else
  // keeps a wake-up, which a later Give (or WakeAll) calls once, outside the budget's lock, so
  // that the caller tries again. wake is the wake-up itself, or what makes it (returning a
  // std::function), which then runs only when the wake-up is kept.
  template <class Wake>
  bool TryTakeOrPark(Wake&& wake) {
    if (TryTake()) return true;
    std::unique_lock l(mu_);
    if constexpr (std::is_void_v<std::invoke_result_t<Wake&>>) {
      parked_.emplace_back(std::forward<Wake>(wake));
    } else {
      parked_.push_back(wake());
    }
    waiting_++;
    // A Give between the first try and the count above saw no waiter: try once more.
    if (!TryTake()) return false;
    waiting_--;
    parked_.pop_back();
    return true;
  }
  void Give() {
    inUse_--;
    // Both counters are sequentially consistent: when this reads no waiter, a waiter that comes
    // later sees the room made here.
    if (waiting_.load() == 0) return;
    std::function<void()> wake;
    {
      std::lock_guard l(mu_);
      if (!parked_.empty()) {
        wake = std::move(parked_.front());
        parked_.pop_front();
        waiting_--;
      }
    }
    freed_.notify_all();
    if (wake) wake();
  }
  // Wakes every wait, so that it looks at its stop condition.
  void WakeAll() {
    std::deque<std::function<void()>> parked;
    {
      std::lock_guard l(mu_);
      parked.swap(parked_);
      waiting_ -= static_cast<int>(parked.size());
    }
    freed_.notify_all();
    for (auto& w : parked) w();
  }

 private:
  bool TryTake() {
    for (int n = inUse_.load(); n < limit_;) {
      if (inUse_.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }

  const int limit_;
  std::atomic<int> inUse_{0};
  std::atomic<int> waiting_{0};
  std::mutex mu_;
  std::condition_variable freed_;
  std::deque<std::function<void()>> parked_;  // guarded by mu_; counted in waiting_
};

}  // namespace quellnet::engine
