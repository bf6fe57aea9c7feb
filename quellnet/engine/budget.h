#pragma once

// What one peer has in dispatch at once (handlers and version callbacks), over all its sessions
// with one engine. A session of a peer at its limit holds the frame it read and reads nothing
// more until one of the peer's own has finished, so a peer whose handlers block holds back
// itself and nobody else, however many sessions it opens.

#include <atomic>
#include <condition_variable>
#include <mutex>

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
  void Give() {
    inUse_--;
    // Both counters are sequentially consistent: when this reads no waiter, a waiter that comes
    // later sees the room made here.
    if (waiting_.load() == 0) return;
    { std::lock_guard l(mu_); }
    freed_.notify_all();
  }
  // Wakes every wait, so that it looks at its stop condition.
  void WakeAll() {
    { std::lock_guard l(mu_); }
    freed_.notify_all();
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
};

}  // namespace quellnet::engine
