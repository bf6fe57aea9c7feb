#include "quellnet/engine/pool.h"

namespace quellnet::engine {

Pool::~Pool() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    for (Idle* i : idle_) {
      i->woken = true;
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
    if (!idle_.empty()) {
      wake = idle_.back();
      idle_.pop_back();
      wake->woken = true;
    } else if (threads_.size() < max_) {
      Idle& self = *wakeups_.emplace_back(std::make_unique<Idle>());
      threads_.emplace_back([this, &self] { Work(self); });
    }
  }
  // Outside the lock, which the woken thread takes at once.
  if (wake) wake->cv.notify_one();
}

void Pool::Work(Idle& self) {
  std::unique_lock l(mu_);
  for (;;) {
    if (!work_.empty()) {
      auto fn = std::move(work_.front());
      work_.pop_front();
      l.unlock();
      fn();
      fn = nullptr;
      l.lock();
      continue;
    }
    if (stopping_) return;
    self.woken = false;
    idle_.push_back(&self);
    self.cv.wait(l, [&] { return self.woken; });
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
