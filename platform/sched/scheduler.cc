/*
 * Runs callbacks at their deadlines with one dispatcher thread and a pool of workers, all sharing
 * one mutex. Arming puts a timer in a map ordered by deadline; the dispatcher moves due ones to a
 * queue, and a worker takes each from there and calls it with the mutex released. A generation
 * number, copied into the queued run, lets Reset and Stop void a run that has already left the
 * map.
 */
#include "platform/sched/scheduler.h"

#include <algorithm>

namespace platform::sched {

bool Timer::Reset(Clock::duration d) {
  std::lock_guard lock(sched_->mu_);
  bool was = PendingLocked();
  sched_->DisarmLocked(this);
  generation_++;
  queued_ = false;
  stopped_ = false;
  // Only a ticker takes d as its new period. A zero d fires it at once but keeps the old period,
  // since a period of zero would turn it into a one-shot timer.
  if (period_ > Clock::duration::zero() && d > Clock::duration::zero()) period_ = d;
  sched_->ArmLocked(shared_from_this(), Clock::now() + d);
  return was;
}

bool Timer::Stop() {
  std::lock_guard lock(sched_->mu_);
  bool was = PendingLocked();
  sched_->DisarmLocked(this);
  generation_++;
  queued_ = false;
  // A ticker in mid-run has nothing pending, so this flag is what tells the worker not to arm it
  // again afterwards.
  stopped_ = true;
  return was;
}

Scheduler::Scheduler(int workers) {
  if (workers <= 0) workers = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  dispatcher_ = std::thread([this] { Dispatch(); });
  for (int i = 0; i < workers; i++) workers_.emplace_back([this] { Work(); });
}

// The flag is set under the lock so that no thread can miss it between its check and its wait. The
// lock is released before the joins, because the threads need it to finish.
Scheduler::~Scheduler() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Break the timer -> scheduler links of timers nobody will fire now.
    armed_.clear();
    due_.clear();
  }
  wake_.notify_all();
  work_.notify_all();
  dispatcher_.join();
  for (auto& w : workers_) w.join();
}

Scheduler& Scheduler::Default() {
  static Scheduler* s = new Scheduler();
  return *s;
}

std::shared_ptr<Timer> Scheduler::NewTimer(std::function<void()> fn) {
  return std::shared_ptr<Timer>(new Timer(this, std::move(fn), Clock::duration::zero()));
}

std::shared_ptr<Timer> Scheduler::AfterFunc(Clock::duration d, std::function<void()> fn) {
  auto t = NewTimer(std::move(fn));
  t->Reset(d);
  return t;
}

std::shared_ptr<Timer> Scheduler::Every(Clock::duration period, std::function<void()> fn) {
  // A ticker needs a positive period; a smaller one would spin.
  period = std::max<Clock::duration>(period, std::chrono::milliseconds(1));
  auto t = std::shared_ptr<Timer>(new Timer(this, std::move(fn), period));
  t->Reset(period);
  return t;
}

// The timer must not be armed already, or its old map entry could no longer be found through key_.
// The sequence number keeps equal deadlines apart and in arming order.
void Scheduler::ArmLocked(const std::shared_ptr<Timer>& t, Clock::time_point at) {
  if (stopping_) return;
  t->key_ = {at, seq_++};
  auto it = armed_.emplace(t->key_, t).first;
  t->armed_ = true;
  if (it == armed_.begin()) wake_.notify_one();
}

void Scheduler::DisarmLocked(Timer* t) {
  if (!t->armed_) return;
  armed_.erase(t->key_);
  t->armed_ = false;
}

void Scheduler::Dispatch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (armed_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto it = armed_.begin();
    Clock::time_point deadline = it->first.first;
    if (Clock::now() < deadline) {
      wake_.wait_until(lock, deadline);
      continue;
    }
    std::shared_ptr<Timer> t = std::move(it->second);
    armed_.erase(it);
    t->armed_ = false;
    t->queued_ = true;
    // Read before t is moved into the queue entry below.
    uint64_t generation = t->generation_;
    due_.push_back({std::move(t), generation, deadline});
    work_.notify_one();
  }
}

void Scheduler::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    work_.wait(lock, [&] { return stopping_ || !due_.empty(); });
    if (stopping_) return;
    Run run = std::move(due_.front());
    due_.pop_front();
    Timer* t = run.timer.get();
    // Reset or Stop already cleared queued_, and it may since have been set for a newer run, so it
    // is left alone here.
    if (run.generation != t->generation_) continue;  // stopped or reset after it fell due
    t->queued_ = false;
    bool ticker = t->period_ > Clock::duration::zero();
    if (ticker) {
      if (t->running_) continue;
      t->running_ = true;
    }
    // The callback may call Reset or Stop, which take this same non-recursive mutex.
    lock.unlock();
    t->fn_();
    lock.lock();
    if (!ticker) continue;
    t->running_ = false;
    // Re-arm on the ticker's own phase unless it was stopped, or reset and armed already.
    if (!t->stopped_ && !t->PendingLocked()) {
      Clock::time_point next = run.deadline + t->period_;
      Clock::time_point now = Clock::now();
      // Skips the missed ticks but keeps the phase: with deadline 0, period 10 and now 25, next
      // starts at 10 and grows by (15 / 10 + 1) * 10 to 30.
      if (next <= now) next += ((now - next) / t->period_ + 1) * t->period_;
      ArmLocked(run.timer, next);
    }
  }
}

}  // namespace platform::sched
