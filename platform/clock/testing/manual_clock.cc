/*
 * Keeps simulated time with a queue of timers and waits sorted by deadline and a count of the
 * tasks able to run. Advance takes the earliest due entry, sets the time to its deadline, fires
 * the timer or wakes the waiter, and lets the count fall to zero before it takes the next. Start
 * and Hold raise the count; returning, parking in WaitFor and Release lower it. Clock, timers and
 * task threads share one Core, whose mutex guards this state and is released while callbacks and
 * task functions run.
 */
#include "platform/clock/testing/manual_clock.h"

#include <exception>
#include <list>

namespace platform::clock::testing {

namespace {
// The clock whose task runs on this thread, if any.
thread_local const void* tlsOwner = nullptr;
}  // namespace

struct ManualClock::Core {
  using Key = std::pair<Duration, uint64_t>;
  // Lives on the stack of WaitFor. Whoever sets done also takes its entry out of the queue under
  // the same lock, so the queue holds no pointer to a wait that has returned.
  struct Waiter {
    bool managed = false;
    bool parked = false;  // counted out of runnable
    bool done = false;
    bool stopped = false;
    // Each wait has its own, so that ending one wakes only its thread, not every waiting task.
    std::condition_variable cv;
  };
  // A queue entry: a waiter or a timer.
  struct Item {
    Waiter* waiter = nullptr;
    std::shared_ptr<ManualTimer> timer;
  };

  std::mutex mu;
  // Notified when runnable drops to zero: what Settle and Advance wait for.
  std::condition_variable settled;
  Duration now{};
  uint64_t seq = 0;
  std::map<Key, Item> queue;
  size_t runnable = 0;  // tasks started here that neither returned nor wait on this clock
  size_t live = 0;
  size_t waiting = 0;
  bool stopping = false;
  std::stop_source stop;
  std::list<std::thread> threads;
  FaultHandler onFault;

  Key NextKeyLocked(Duration at) { return {at, seq++}; }
  void WakeLocked(Waiter& w, bool stopped) {
    w.done = true;
    w.stopped = stopped;
    if (w.parked) {
      w.parked = false;
      // The waker counts the task in, not the task itself; otherwise Settle could see zero before
      // the woken thread gets to run.
      runnable++;
    }
    w.cv.notify_one();
  }
  void LeaveRunnableLocked() {
    if (--runnable == 0) settled.notify_all();
  }
  void SettleLocked(std::unique_lock<std::mutex>& lock) {
    settled.wait(lock, [&] { return runnable == 0; });
  }
};

// The queue shares ownership of an armed timer, so it fires even if the caller dropped its handle.
// A period of zero marks a one-shot.
class ManualClock::ManualTimer final : public Timer,
                                       public std::enable_shared_from_this<ManualTimer> {
 public:
  ManualTimer(std::shared_ptr<Core> core, std::function<void()> fn, Duration period)
      : core_(std::move(core)), fn_(std::move(fn)), period_(period) {}

  bool Stop() override {
    std::lock_guard lock(core_->mu);
    return DisarmLocked();
  }
  bool Reset(Duration d) override {
    std::lock_guard lock(core_->mu);
    bool pending = DisarmLocked();
    if (period_.count() > 0) period_ = d;
    ArmLocked(core_->now + d);
    return pending;
  }

  bool DisarmLocked() {
    if (!armed_) return false;
    core_->queue.erase(key_);
    armed_ = false;
    return true;
  }
  void ArmLocked(Duration at) {
    key_ = core_->NextKeyLocked(at);
    core_->queue.emplace(key_, Core::Item{nullptr, shared_from_this()});
    armed_ = true;
  }

  const std::shared_ptr<Core> core_;
  const std::function<void()> fn_;
  // Guarded by the core's lock.
  Duration period_;
  // True just while key_ is in the queue; code that removes the entry itself, as Advance does,
  // must clear it.
  bool armed_ = false;
  Core::Key key_{};
};

ManualClock::ManualClock(Duration start, FaultHandler onFault) : core_(std::make_shared<Core>()) {
  core_->now = start;
  core_->onFault = std::move(onFault);
}

ManualClock::~ManualClock() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
    // Waits without a stop token end too, so that no task outlives the clock.
    for (auto& [key, item] : core_->queue) {
      if (item.waiter) core_->WakeLocked(*item.waiter, true);
      if (item.timer) item.timer->armed_ = false;
    }
    core_->queue.clear();
  }
  core_->stop.request_stop();
  // Tasks may still start tasks until they see the stop, so join until none are left.
  while (true) {
    {
      std::lock_guard lock(core_->mu);
      if (core_->threads.empty()) break;
      threads.splice(threads.end(), core_->threads);
    }
    for (auto& t : threads) t.join();
    threads.clear();
  }
}

Duration ManualClock::Now() {
  std::lock_guard lock(core_->mu);
  return core_->now;
}

std::shared_ptr<Timer> ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto t = std::make_shared<ManualTimer>(core_, std::move(fn), Duration::zero());
  std::lock_guard lock(core_->mu);
  if (!core_->stopping) t->ArmLocked(core_->now + d);
  return t;
}

std::shared_ptr<Timer> ManualClock::Every(Duration period, std::function<void()> fn) {
  // Zero would read as a one-shot, so the shortest ticker is 1 ns.
  if (period.count() <= 0) period = Duration(1);
  auto t = std::make_shared<ManualTimer>(core_, std::move(fn), period);
  std::lock_guard lock(core_->mu);
  if (!core_->stopping) t->ArmLocked(core_->now + period);
  return t;
}

bool ManualClock::WaitFor(Duration d, std::stop_token st) {
  Core::Waiter w;
  w.managed = tlsOwner == core_.get();
  Core::Key key;
  {
    std::lock_guard lock(core_->mu);
    if (core_->stopping) return false;
    if (d.count() <= 0) return true;
    key = core_->NextKeyLocked(core_->now + d);
    core_->queue.emplace(key, Core::Item{&w, nullptr});
    core_->waiting++;
  }
  {
    // Registered before the task counts as waiting, so that a stop requested once the clock
    // has settled always reaches this wait.
    std::stop_callback onStop(st, [&] {
      // If st was already stopped, this runs inside the constructor on the waiting thread, which
      // is why mu is not held there.
      std::lock_guard lock(core_->mu);
      if (w.done) return;
      core_->queue.erase(key);
      core_->WakeLocked(w, true);
    });
    // Declared after onStop, so it unlocks first. The destructor of onStop waits for a callback
    // running on another thread, and that callback may need mu.
    std::unique_lock lock(core_->mu);
    if (!w.done && w.managed) {
      w.parked = true;
      core_->LeaveRunnableLocked();
    }
    w.cv.wait(lock, [&] { return w.done; });
    core_->waiting--;
  }
  return !w.stopped;
}

bool ManualClock::Start(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(core_->mu);
  if (core_->stopping) return false;
  // Counted before the thread exists, so a Settle right after Start waits for the task.
  core_->runnable++;
  core_->live++;
  core_->threads.emplace_back([core = core_, fn = std::move(fn)]() mutable {
    tlsOwner = core.get();
    try {
      fn(core->stop.get_token());
    } catch (...) {
      (core->onFault ? core->onFault : PrintFault)(std::current_exception());
    }
    fn = nullptr;
    std::lock_guard l(core->mu);
    core->live--;
    core->LeaveRunnableLocked();
  });
  return true;
}

void ManualClock::Settle() {
  std::unique_lock lock(core_->mu);
  core_->SettleLocked(lock);
}

void ManualClock::Hold() {
  std::lock_guard lock(core_->mu);
  core_->runnable++;
}

void ManualClock::Release() {
  std::lock_guard lock(core_->mu);
  core_->LeaveRunnableLocked();
}

void ManualClock::Advance(Duration d) {
  std::unique_lock lock(core_->mu);
  Duration target = core_->now + d;
  while (true) {
    core_->SettleLocked(lock);
    if (core_->queue.empty() || core_->queue.begin()->first.first > target) break;
    auto [key, item] = *core_->queue.begin();
    core_->queue.erase(core_->queue.begin());
    // A negative delay gives a deadline in the past; the time does not go back for it.
    if (key.first > core_->now) core_->now = key.first;
    if (item.waiter) {
      core_->WakeLocked(*item.waiter, false);
      continue;
    }
    ManualTimer& t = *item.timer;
    t.armed_ = false;
    // Armed again before the callback, so that the callback can Stop or Reset its next run, and
    // from the deadline just reached: a 12 s ticker under Advance(30 s) fires at 12 and 24 and is
    // left at 36.
    if (t.period_.count() > 0) t.ArmLocked(key.first + t.period_);
    lock.unlock();
    try {
      t.fn_();
    } catch (...) {
      (core_->onFault ? core_->onFault : PrintFault)(std::current_exception());
    }
    // Drops what may be the last reference while unlocked, since the destructors of the callback's
    // captures may use the clock.
    item.timer.reset();
    lock.lock();
  }
  if (target > core_->now) core_->now = target;
}

size_t ManualClock::ArmedTimers() {
  std::lock_guard lock(core_->mu);
  size_t n = 0;
  for (auto& [key, item] : core_->queue) n += item.timer ? 1 : 0;
  return n;
}

size_t ManualClock::Waiting() {
  std::lock_guard lock(core_->mu);
  return core_->waiting;
}

size_t ManualClock::LiveTasks() {
  std::lock_guard lock(core_->mu);
  return core_->live;
}

}  // namespace platform::clock::testing
