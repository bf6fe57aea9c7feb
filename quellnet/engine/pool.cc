#include "quellnet/engine/pool.h"

namespace quellnet::engine {

namespace {

// How long a thread that ran out of work watches the queue before it sleeps: about the gap
// between the packets of a busy session, so that a steady stream costs no wake-ups, and short
// enough to waste little on a quiet one.
constexpr auto kSpin = std::chrono::microseconds(50);

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

Pool::~Pool() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    for (Idle* i : idle_) {
      i->woken = true;
      waking_++;
      i->cv.notify_one();
    }
    idle_.clear();
  }
  for (auto& t : threads_) t.join();
}

void Pool::Submit(std::function<void()> fn) {
  Idle* wake = nullptr;
  {
    std::lock_guard l(mu_);
    work_.push_back(std::move(fn));
    queued_.store(work_.size(), std::memory_order_relaxed);
    if (work_.size() > waking_ + spinning_) {
      if (!idle_.empty()) {
        wake = idle_.back();
        idle_.pop_back();
        wake->woken = true;
        waking_++;
      } else if (threads_.size() < max_) {
        waking_++;
        Idle& self = *wakeups_.emplace_back(std::make_unique<Idle>());
        threads_.emplace_back([this, &self] { Work(self); });
      }
    }
  }
  // Outside the lock, which the woken thread takes at once.
  if (wake) wake->cv.notify_one();
}

void Pool::Work(Idle& self) {
  std::unique_lock l(mu_);
  waking_--;
  bool watched = false;  // since the last work
  for (;;) {
    if (!work_.empty()) {
      watched = false;
      auto fn = std::move(work_.front());
      work_.pop_front();
      queued_.store(work_.size(), std::memory_order_relaxed);
      l.unlock();
      fn();
      fn = nullptr;
      l.lock();
      continue;
    }
    if (stopping_) return;
    if (!watched && spinning_ == 0) {
      watched = true;
      spinning_ = 1;
      l.unlock();
      const auto until = std::chrono::steady_clock::now() + kSpin;
      while (queued_.load(std::memory_order_relaxed) == 0 &&
             std::chrono::steady_clock::now() < until) {
        Relax();
      }
      l.lock();
      spinning_ = 0;
      continue;
    }
    self.woken = false;
    idle_.push_back(&self);
    self.cv.wait(l, [&] { return self.woken; });
    waking_--;
  }
}

void TaskGroup::Start(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    running_++;
  }
  std::thread([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // what the task held goes before the group hears of its end
    std::lock_guard l(mu_);
    if (--running_ == 0) done_.notify_all();
  }).detach();
}

void TaskGroup::Wait() {
  std::unique_lock l(mu_);
  done_.wait(l, [&] { return running_ == 0; });
}

bool TaskGroup::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock l(mu_);
  return done_.wait_for(l, d, [&] { return running_ == 0; });
}

}  // namespace quellnet::engine
