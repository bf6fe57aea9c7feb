#pragma once

// Injectable time and task starting. Code that reads the time, sleeps, arms a timer or starts a
// task does so through a Clock and a TaskStarter handed to it, so that a test can run it on a
// clock it moves by hand, and so that one owner can stop and join everything it started.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace platform::clock {

using Duration = std::chrono::nanoseconds;

class Timer {
 public:
  virtual ~Timer() = default;
  // Cancels the pending run; never waits for a callback that is already running. True when a
  // run was pending.
  virtual bool Stop() = 0;
  // Arms the timer again to run once after d (a ticker: every d from now on). True when a run
  // was pending and has been replaced.
  virtual bool Reset(Duration d) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Network time: nanoseconds since the Unix epoch.
  virtual Duration Now() = 0;
  // A one-shot timer that runs fn once after d.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
  // A ticker that runs fn every period, first after one period. Its runs never overlap.
  virtual std::shared_ptr<Timer> Every(Duration period, std::function<void()> fn) = 0;
  // Waits d; false when st was stopped first.
  virtual bool WaitFor(Duration d, std::stop_token st) = 0;

  void Sleep(Duration d) { WaitFor(d, std::stop_token()); }
  std::chrono::system_clock::time_point TimePoint() {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Now()));
  }
  int64_t UnixSeconds() { return std::chrono::duration_cast<std::chrono::seconds>(Now()).count(); }
};

// What a task that stops abnormally is reported to; the process goes on.
using FaultHandler = std::function<void(std::exception_ptr)>;

class TaskStarter {
 public:
  virtual ~TaskStarter() = default;
  // Runs fn as a new task and returns at once; false, with fn not run, once the starter is
  // closing. Its token is stopped when the starter's owner asks its tasks to stop. A fault
  // raised in fn ends only that task.
  virtual bool Start(std::function<void(std::stop_token)> fn) = 0;
};

// One thread per task. Finished threads are joined by the next Start, and the destructor stops
// and joins the rest.
class ThreadStarter final : public TaskStarter {
 public:
  explicit ThreadStarter(FaultHandler onFault = {}) : onFault_(std::move(onFault)) {}
  ~ThreadStarter() override;
  ThreadStarter(const ThreadStarter&) = delete;
  ThreadStarter& operator=(const ThreadStarter&) = delete;

  bool Start(std::function<void(std::stop_token)> fn) override;

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void ReapLocked(std::vector<std::thread>& out);

  FaultHandler onFault_;
  std::stop_source stop_;
  std::mutex mu_;
  std::list<Task> tasks_;
  bool closing_ = false;
};

// The timers and tasks of one owner (a node) over a shared clock and starter. Close, or the
// destructor, stops every timer, ends every wait early, asks every task to stop and waits for
// running callbacks and tasks, so nothing of the owner runs afterwards. Close must not be called
// from one of the scope's own tasks or callbacks.
class Scope final : public Clock, public TaskStarter {
 public:
  Scope(Clock& clock, TaskStarter& starter, FaultHandler onFault = {});
  ~Scope() override { Close(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  Duration Now() override { return clock_.Now(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  std::shared_ptr<Timer> Every(Duration period, std::function<void()> fn) override;
  // Also ends early when the scope closes.
  bool WaitFor(Duration d, std::stop_token st) override;
  // After Close a task is not started.
  bool Start(std::function<void(std::stop_token)> fn) override;

  void Close();
  // Stopped by Close.
  std::stop_token StopToken() const { return state_->stop.get_token(); }
  // Tasks started and not yet returned.
  size_t RunningTasks() const;

 private:
  struct State {
    std::stop_source stop;
    mutable std::mutex mu;
    std::condition_variable idle;
    bool closed = false;
    size_t running = 0;   // tasks
    size_t inflight = 0;  // timer callbacks
    std::vector<std::weak_ptr<Timer>> timers;
    FaultHandler onFault;
    // False once closed; otherwise counts one callback in flight.
    bool Enter();
    void Leave();
    void Report(std::exception_ptr e);
  };
  std::shared_ptr<Timer> Track(std::shared_ptr<Timer> t);
  std::function<void()> Guard(std::function<void()> fn);

  Clock& clock_;
  TaskStarter& starter_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Writes the fault's text to standard error.
void PrintFault(std::exception_ptr e);

}  // namespace platform::clock
