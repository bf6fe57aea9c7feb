#include "quellnet/engine/pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <system_error>

#include "platform/net/loop.h"

namespace quellnet::engine {

namespace {

// How long the last thread to run out of work watches the queue before it sleeps: about the gap
// between the packets of a busy session, so that a steady stream costs no wake-ups, and short
// enough to waste little on a quiet one.
constexpr auto kSpin = std::chrono::microseconds(150);
// A watching thread not seen at the queue for this long has lost its processor (to another
// process, or after a yield): work that comes then wakes another thread, as if none watched.
constexpr auto kSpinStale = std::chrono::microseconds(20);
// How often the watcher looks at work queued while every thread was busy. Work that no thread
// took from the queue for that long gets a thread of its own: long enough for a busy thread to
// come back for it after a short handler, short beside a handler that waits. Threads that do take
// work get help only once work has waited kBacklog: beyond that more threads cost less than the
// wait.
constexpr auto kStall = std::chrono::microseconds(100);
constexpr auto kBacklog = std::chrono::milliseconds(1);

// Sleeps while *word is 0, for at most d; may return early.
void FutexWait(std::atomic<uint32_t>& word, std::chrono::nanoseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  timespec ts{static_cast<time_t>(s.count()), static_cast<long>((d - s).count())};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 0, &ts, nullptr, 0);
}

// Wakes a sleeper on word; the kernel only looks the address up, so a word that has gone since
// is harmless.
void FutexWake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

Pool::~Pool() {
  std::vector<Worker*> wake;
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    for (Worker* w : idle_) {
      w->idle = false;
      w->word.store(1, std::memory_order_release);
      waking_++;
    }
    wake.swap(idle_);
  }
  for (Worker* w : wake) FutexWake(&w->word);
  // Threads may still start, for work that stands still behind work that waits for it; each
  // moves itself to ended_ as it returns, and the last one says so.
  {
    std::unique_lock l(mu_);
    drained_.wait(l, [&] { return workers_.empty(); });
  }
  Join(ended_);
  if (watcher_.joinable()) {
    {
      std::lock_guard l(mu_);
      watcherStop_ = true;
    }
    watchWord_.store(1);
    watchWord_.notify_one();
    watcher_.join();
  }
}

void Pool::Join(Workers& ended) {
  for (auto& w : ended) w.thread.join();
  ended.clear();
}

size_t Pool::Threads() {
  std::lock_guard l(mu_);
  return workers_.size();
}

Pool::Worker* Pool::WakeOne() {
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->idle = false;
    w->word.store(1, std::memory_order_release);
    waking_++;
    return w;
  }
  auto it = workers_.emplace(workers_.end());
  waking_++;
  try {
    it->thread = std::thread([this, it] { Work(it); });
  } catch (const std::system_error&) {
    // No thread to be had: the work waits for one that is running now.
    waking_--;
    workers_.erase(it);
  }
  return nullptr;
}

size_t Pool::SpinningAt(Clock::time_point now) const {
  if (spinning_ == 0) return 0;
  const Clock::time_point seen(Clock::duration(spinSeen_.load(std::memory_order_relaxed)));
  return now - seen < kSpinStale ? spinning_ : 0;
}

void Pool::Rouse(Worker* w) {
  if (w) FutexWake(&w->word);
}

void Pool::Submit(std::function<void()> fn) { SubmitAll({&fn, 1}); }

void Pool::SubmitAll(std::span<std::function<void()>> fns) {
  if (fns.empty()) return;
  Worker* wake = nullptr;
  bool watch = false;
  Workers ended;
  {
    std::lock_guard l(mu_);
    const auto now = Clock::now();
    for (auto& fn : fns) work_.push_back({std::move(fn), now});
    queued_.store(work_.size(), std::memory_order_relaxed);
    if (!watcher_.joinable()) {
      // The watcher lasts as long as the pool: it starts with the first work, not later at a
      // moment of contention, so that the pool's lasting threads are there from the start.
      try {
        watcher_ = std::thread([this] { Watch(); });
      } catch (const std::system_error&) {
      }
    }
    const size_t spinning = SpinningAt(now);
    if (work_.size() > waking_ + spinning) {
      if (waking_ + running_ + spinning == 0 || !watcher_.joinable()) {
        wake = WakeOne();
      } else if (!watching_) {
        // A thread will look at the queue again: the watcher steps in if it does not soon.
        watching_ = true;
        watch = true;
      }
    }
    ended.swap(ended_);
  }
  Rouse(wake);
  if (watch) {
    watchWord_.store(1);
    watchWord_.notify_one();
  }
  Join(ended);
}

bool Pool::SubmitIfWatched(std::function<void()>& fn) {
  std::lock_guard l(mu_);
  const auto now = Clock::now();
  if (work_.size() >= waking_ + SpinningAt(now)) return false;
  work_.push_back({std::move(fn), now});
  queued_.store(work_.size(), std::memory_order_relaxed);
  return true;
}

void Pool::Watch() {
  for (;;) {
    watchWord_.wait(0);
    uint64_t seen;
    {
      std::lock_guard l(mu_);
      seen = taken_;
    }
    for (;;) {
      std::this_thread::sleep_for(kStall);
      Worker* wake = nullptr;
      {
        std::lock_guard l(mu_);
        if (watcherStop_) return;
        if (work_.empty()) {
          watching_ = false;
          watchWord_.store(0);
          break;
        }
        // Work that stood still for a whole turn while every thread was busy (a handler that
        // waits on the peer holds its thread), or that waits behind a long backlog, gets one more
        // thread each turn until it moves.
        const bool still = taken_ == seen;
        seen = taken_;
        const auto now = Clock::now();
        if ((still || now - work_.front().at >= kBacklog) &&
            work_.size() > waking_ + SpinningAt(now)) {
          wake = WakeOne();
        }
      }
      Rouse(wake);
    }
  }
}

void Pool::Work(Workers::iterator self) {
  std::unique_lock l(mu_);
  waking_--;
  bool watched = false;  // since the last work
  for (;;) {
    if (!work_.empty()) {
      watched = false;
      auto fn = std::move(work_.front().fn);
      work_.pop_front();
      taken_++;
      queued_.store(work_.size(), std::memory_order_relaxed);
      running_++;
      l.unlock();
      fn();
      fn = nullptr;
      l.lock();
      running_--;
      continue;
    }
    if (stopping_) break;
    // The last thread to go idle watches the queue, so that the next work costs no wake-up;
    // unless watching is off, when it does not say it watches either.
    if (!watched && spinning_ + running_ + waking_ == 0 && !spin_.Off(Clock::now())) {
      watched = true;
      spinning_ = 1;
      spinSeen_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      l.unlock();
      // Through the gate every watcher of the engine's kind passes: on a busy machine a watcher
      // only holds a processor that another thread (a loop reading the next frame) wants, and
      // once one has lost its processor this one sleeps at once, as if nobody watched.
      (void)spin_.Watch(kSpin, [&] {
        spinSeen_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        return queued_.load(std::memory_order_relaxed) != 0;
      });
      l.lock();
      spinning_ = 0;
      continue;
    }
    self->idle = true;
    self->word.store(0, std::memory_order_relaxed);
    idle_.push_back(&*self);
    bool end = false;
    for (auto until = Clock::now() + idleExit_;;) {
      l.unlock();
      FutexWait(self->word, std::max<Clock::duration>(until - Clock::now(), {}));
      l.lock();
      if (!self->idle) break;
      // A wake-up meant for an earlier sleep, or a signal: the wait goes on.
      const auto now = Clock::now();
      if (now < until) continue;
      // Idle for the whole time: beyond the threads kept, this one ends.
      if (workers_.size() > keep_) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &*self));
        end = true;
        break;
      }
      until = now + idleExit_;
    }
    if (end) break;
    waking_--;
  }
  // Joined by the next Submit, or by the destructor.
  ended_.splice(ended_.end(), workers_, self);
  if (workers_.empty() && stopping_) drained_.notify_all();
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
