/*
 * Runs one-shot callbacks from a single background thread that sleeps until the earliest deadline
 * in a sorted queue. Arming and disarming change the queue under one lock, while callbacks run
 * outside it. A slow callback delays the others, as they share the thread.
 */
#include "wuzoim/filestore/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace wuzoim::filestore {

using Clock = std::chrono::steady_clock;

struct Timer::State {
  std::function<void()> fn;
  // Guarded by the scheduler's lock: the armed deadline's key in the queue, if any.
  bool armed = false;
  // Valid only while armed. Other inserts and erases in a multimap do not disturb it.
  std::multimap<Clock::time_point, std::weak_ptr<State>>::iterator it;
};

namespace {

// One thread serves every store timer of the process.
class Scheduler {
 public:
  Scheduler() : th_([this] { run(); }) { th_.detach(); }

  bool Arm(const std::shared_ptr<Timer::State>& st, Timer::Duration d) {
    bool was;
    {
      std::lock_guard lk(mu_);
      // Drops an earlier deadline first, so a timer has at most one queue entry.
      was = disarmLocked(st);
      st->it = q_.emplace(Clock::now() + d, st);
      st->armed = true;
    }
    cv_.notify_one();
    return was;
  }

  bool Disarm(const std::shared_ptr<Timer::State>& st) {
    std::lock_guard lk(mu_);
    return disarmLocked(st);
  }

 private:
  bool disarmLocked(const std::shared_ptr<Timer::State>& st) {
    if (!st->armed) return false;
    q_.erase(st->it);
    st->armed = false;
    return true;
  }

  void run() {
    std::unique_lock lk(mu_);
    // Each wake-up starts again from the front of the queue, since the head may have been disarmed
    // or an earlier deadline armed meanwhile.
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = q_.begin();
      if (first->first > Clock::now()) {
        cv_.wait_until(lk, first->first);
        continue;
      }
      auto st = first->second.lock();
      q_.erase(first);
      if (!st) continue;
      // Cleared before the callback, because the queue entry is gone and a re-arm from inside must
      // not erase it again.
      st->armed = false;
      // Callbacks run without the scheduler lock so that they may re-arm or stop timers.
      auto fn = st->fn;
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Timer::State>> q_;
  // Declared last, so that the lock and the queue exist before the thread starts using them.
  std::thread th_;
};

Scheduler& sched() {
  // Never deleted, since the detached thread uses it until the process ends.
  static Scheduler* s = new Scheduler();
  return *s;
}

}  // namespace

// The caller has to keep the returned Timer: dropping the last reference disarms it.
std::shared_ptr<Timer> Timer::AfterFunc(Duration d, std::function<void()> fn) {
  auto st = std::make_shared<State>();
  st->fn = std::move(fn);
  auto t = std::make_shared<Timer>(st);
  sched().Arm(st, d);
  return t;
}

bool Timer::Reset(Duration d) { return sched().Arm(st_, d); }
bool Timer::Stop() { return sched().Disarm(st_); }
Timer::~Timer() { sched().Disarm(st_); }

}  // namespace wuzoim::filestore
