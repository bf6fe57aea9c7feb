#include "quellnet/engine/pool.h"

#include <algorithm>
#include <system_error>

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
    for (Worker* w : idle_) {
      w->woken = true;
      waking_++;
      w->cv.notify_one();
    }
    idle_.clear();
  }
  // No thread starts once stopping_ is set, and each moves itself to ended_ as it returns.
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
  Join(ended_);
}

void Pool::Join(Workers& ended) {
  for (auto& w : ended) w.thread.join();
  ended.clear();
}

size_t Pool::Threads() {
  std::lock_guard l(mu_);
  return workers_.size();
}

void Pool::Submit(std::function<void()> fn) {
  Worker* wake = nullptr;
  Workers ended;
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
      } else if (!stopping_) {
        auto it = workers_.emplace(workers_.end());
        waking_++;
        try {
          it->thread = std::thread([this, it] { Work(it); });
        } catch (const std::system_error&) {
          // No thread to be had: the work waits for one that is running now.
          waking_--;
          workers_.erase(it);
        }
      }
    }
    ended.swap(ended_);
  }
  // Outside the lock, which the woken thread takes at once.
  if (wake) wake->cv.notify_one();
  Join(ended);
}

void Pool::Work(Workers::iterator self) {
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
    if (stopping_) break;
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
    self->woken = false;
    idle_.push_back(&*self);
    bool end = false;
    while (!self->cv.wait_for(l, idleExit_, [&] { return self->woken; })) {
      // Idle for the whole time: beyond the threads kept, this one ends.
      if (workers_.size() > keep_) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &*self));
        end = true;
        break;
      }
    }
    if (end) break;
    waking_--;
  }
  // The destructor joins the running threads once stopping_ is set; others are joined by the
  // next Submit.
  if (!stopping_) ended_.splice(ended_.end(), workers_, self);
}

void TaskGroup::Start(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    running_++;
  }
  started_.fetch_add(1, std::memory_order_relaxed);
  std::thread([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // what the task held goes before the group hears of its end
    std::lock_guard l(mu_);
    if (--running_ == 0) done_.notify_all();
  }).detach();
}

std::shared_ptr<void> TaskGroup::Hold() {
  {
    std::lock_guard l(mu_);
    running_++;
  }
  return std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard l(mu_);
    if (--running_ == 0) done_.notify_all();
  });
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
