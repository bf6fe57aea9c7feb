#pragma once

// A clock that moves only when a test moves it, with a task starter whose tasks it can see:
// Advance fires the due timers and ends the due waits in deadline order, and after each step
// lets the tasks started through it run until every one of them has returned or waits on this
// clock again. A test therefore never waits for real time, and each Advance ends at a fixed
// point of the program under test.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"

namespace platform::clock::testing {

class ManualClock final : public Clock, public TaskStarter {
 public:
  // 2026-01-01 00:00:00 UTC.
  static constexpr Duration kStart = std::chrono::seconds(1'767'225'600);

  explicit ManualClock(Duration start = kStart, FaultHandler onFault = {});
  // Stops its tasks, ends their waits and joins them.
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  Duration Now() override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  std::shared_ptr<Timer> Every(Duration period, std::function<void()> fn) override;
  bool WaitFor(Duration d, std::stop_token st) override;
  bool Start(std::function<void(std::stop_token)> fn) override;

  // Moves the time forward by d. Timers fire on the calling thread and waits end in deadline
  // order (equal deadlines in the order they were armed or begun); a ticker fires once for every
  // period that passes. Returns once no task started here can run. One thread advances at a
  // time, and never from a timer's callback or a task of this clock.
  void Advance(Duration d);
  // Returns once no task started here can run: each has returned or waits on this clock. A task
  // blocked on anything else counts as runnable.
  void Settle();
  // Work outside this clock's tasks that will end in one of them (a message on its way to a
  // task's queue): between Hold and its Release it counts as a runnable task, so that Advance
  // fires no later timer or wait before it has arrived. Callable from any thread.
  void Hold();
  void Release();

  // Armed timers, waits in progress and tasks not yet returned.
  size_t ArmedTimers();
  size_t Waiting();
  size_t LiveTasks();

 private:
  struct Core;
  class ManualTimer;
  std::shared_ptr<Core> core_;
};

}  // namespace platform::clock::testing
