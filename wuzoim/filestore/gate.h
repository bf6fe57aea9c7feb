#pragma once

#include <condition_variable>
#include <mutex>

namespace wuzoim::filestore {

// The way background work reaches a store without keeping it alive: work passes the gate before
// it touches the store and leaves after, and the store's release closes the gate, waiting for
// the work inside. So a store always ends in the thread that lets go of it, and no task touches
// it afterwards.
class Gate {
 public:
  // Holds the gate open for one piece of work; false when the store is being released.
  class Pass {
   public:
    explicit Pass(Gate& g) : g_(g), ok_(g.enter()) {}
    ~Pass() {
      if (ok_) g_.leave();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return ok_; }

   private:
    Gate& g_;
    bool ok_;
  };

  // No work enters from now on; returns once the work inside has left.
  void Close() {
    std::unique_lock lk(mu_);
    closed_ = true;
    cv_.wait(lk, [&] { return inside_ == 0; });
  }

 private:
  bool enter() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    inside_++;
    return true;
  }
  void leave() {
    std::lock_guard lk(mu_);
    if (--inside_ == 0) cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool closed_ = false;
};

}  // namespace wuzoim::filestore
