#include "quellnet/engine/pool.h"

namespace quellnet::engine {

Pool::~Pool() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
}

void Pool::Submit(std::function<void()> fn) {
  std::lock_guard l(mu_);
  work_.push_back(std::move(fn));
  if (idle_ < work_.size() && threads_.size() < max_) {
    threads_.emplace_back([this] { Work(); });
  } else {
    changed_.notify_one();
  }
}

void Pool::Work() {
  std::unique_lock l(mu_);
  for (;;) {
    idle_++;
    changed_.wait(l, [&] { return stopping_ || !work_.empty(); });
    idle_--;
    if (work_.empty()) return;
    auto fn = std::move(work_.front());
    work_.pop_front();
    l.unlock();
    fn();
    fn = nullptr;
    l.lock();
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
