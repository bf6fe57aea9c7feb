#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform::sched {

using Clock = std::chrono::steady_clock;

class Scheduler;

// A timer of the scheduler: one-shot unless it was made as a ticker. Every method is safe to call
// from any thread, including from the timer's own callback.
class Timer : public std::enable_shared_from_this<Timer> {
 public:
  // Arms the timer to run once after d (a ticker: every d from now on). Returns true when a run
  // was pending and has been replaced.
  bool Reset(Clock::duration d);
  // Cancels the pending run. Never waits for a callback that is already running, so a callback
  // may take locks that the stopping thread holds. Returns true when a pending run was cancelled.
  bool Stop();

 private:
  friend class Scheduler;
  Timer(Scheduler* s, std::function<void()> fn, Clock::duration period)
      : sched_(s), fn_(std::move(fn)), period_(period) {}
  bool PendingLocked() const { return armed_ || queued_; }

  Scheduler* const sched_;
  const std::function<void()> fn_;
  // The rest is guarded by the scheduler's lock.
  Clock::duration period_;   // zero for a one-shot timer
  uint64_t generation_ = 0;  // bumped by every Reset and Stop; a queued run of an older one is void
  bool armed_ = false;       // waiting for its deadline
  bool queued_ = false;      // due, waiting for a worker
  bool running_ = false;     // a ticker's callback is running
  bool stopped_ = false;     // Stop was the last call
  std::pair<Clock::time_point, uint64_t> key_{};
};

// The one shared scheduler: a dispatcher thread keeps the armed timers in deadline order and
// hands due callbacks to a small pool of workers, so no timer costs a thread of its own and a
// slow callback does not hold up the others.
class Scheduler {
 public:
  explicit Scheduler(int workers = 0);  // 0: one per core, at least 4
  // Stops dispatching and joins the threads, waiting for callbacks that are running.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The process-wide scheduler. It is never destroyed, so its threads end with the process.
  static Scheduler& Default();

  // A one-shot timer that runs fn once after d.
  std::shared_ptr<Timer> AfterFunc(Clock::duration d, std::function<void()> fn);
  // A one-shot timer that is not armed yet: fn runs after the first Reset.
  std::shared_ptr<Timer> NewTimer(std::function<void()> fn);
  // A ticker that runs fn every period, first after one period. Runs of one ticker never
  // overlap; ticks that fall due while it runs are dropped.
  std::shared_ptr<Timer> Every(Clock::duration period, std::function<void()> fn);

 private:
  friend class Timer;
  using Key = std::pair<Clock::time_point, uint64_t>;
  struct Run {
    std::shared_ptr<Timer> timer;
    uint64_t generation;
    Clock::time_point deadline;
  };

  void ArmLocked(const std::shared_ptr<Timer>& t, Clock::time_point at);
  void DisarmLocked(Timer* t);
  void Dispatch();
  void Work();

  std::mutex mu_;
  std::condition_variable wake_;  // the dispatcher: a new earliest deadline, or stopping
  std::condition_variable work_;  // the workers: a due run, or stopping
  std::map<Key, std::shared_ptr<Timer>> armed_;
  std::deque<Run> due_;
  uint64_t seq_ = 0;
  bool stopping_ = false;
  std::thread dispatcher_;
  std::vector<std::thread> workers_;
};

}  // namespace platform::sched
