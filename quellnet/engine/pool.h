#pragma once

// The engine's own threads: a pool for peer-driven work (dispatches, version and connect
// callbacks) that grows while work waits, and a group of long-lived session tasks that the
// engine waits for when it goes away.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/net/loop.h"

namespace quellnet::engine {

class Pool {
 public:
  // Work never waits behind work that blocks: work that has waited a moment while every thread
  // was busy gets another thread (a free one, or a new one), so what bounds the threads is what
  // the callers let run at once (each peer's dispatch budget). Beyond keepIdle threads, one that
  // has had nothing to do for idleExit ends.
  Pool(int keepIdle, std::chrono::nanoseconds idleExit)
      : keep_(static_cast<size_t>(keepIdle < 1 ? 1 : keepIdle)), idleExit_(idleExit) {}
  // Runs the queued work, then joins the threads.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void Submit(std::function<void()> fn);
  // Each of fns, in order, as Submit would, at the cost of one: frames read together.
  void SubmitAll(std::span<std::function<void()>> fns);
  // Queues fn, and says so, only when a thread will take it without being woken: one watches the
  // queue, or is on its way to it. Else fn is kept, for the caller to run elsewhere.
  bool SubmitIfWatched(std::function<void()>& fn);
  // Threads running now, busy or idle.
  size_t Threads();
  // The gate the thread that watches the queue passes before it watches.
  platform::net::Spin& spin() { return spin_; }

 private:
  using Clock = std::chrono::steady_clock;
  // A thread and its wake-up, which live until the thread has been joined. word is only a hint
  // for the sleeper; idle, under mu_, says whether it was woken.
  struct Worker {
    std::atomic<uint32_t> word{0};
    bool idle = false;
    std::thread thread;
  };
  using Workers = std::list<Worker>;
  struct Item {
    std::function<void()> fn;
    Clock::time_point at;  // queued
  };
  void Work(Workers::iterator self);
  // Wakes the most recently idle thread, or starts one; under mu_. The thread to wake is
  // returned, to be woken once mu_ is released.
  Worker* WakeOne();
  static void Rouse(Worker* w);
  // spinning_, but for a watcher that has not been at the queue of late; under mu_.
  size_t SpinningAt(Clock::time_point now) const;
  // Gives work that stood still while every thread was busy a thread of its own.
  void Watch();
  // Joins the threads that have ended; called without mu_.
  static void Join(Workers& ended);

  const size_t keep_;
  const std::chrono::nanoseconds idleExit_;
  std::mutex mu_;
  std::deque<Item> work_;
  std::atomic<size_t> queued_{0};  // work_.size(), for the spinning thread
  Workers workers_;                // running
  Workers ended_;                  // returned from Work, not yet joined
  // The most recently idle thread is woken first: its cache is warm, and under a steady load the
  // same few threads do the work while the others stay asleep, and in time end.
  std::vector<Worker*> idle_;
  // Threads woken or started that have not yet looked at the queue, threads running work, and
  // the one thread that watches the queue for a moment before it sleeps. Work that comes while
  // any of them will look at the queue again wakes nobody: the watcher wakes a thread for it
  // only if it is still waiting a moment later.
  size_t waking_ = 0;
  size_t running_ = 0;
  size_t spinning_ = 0;
  std::atomic<Clock::rep> spinSeen_{0};  // when the watching thread last looked at the queue
  platform::net::Spin spin_;
  uint64_t taken_ = 0;  // work taken from the queue so far, for the watcher
  bool stopping_ = false;
  std::condition_variable drained_;  // the last thread has ended, once stopping_
  // The watcher, started with the first work; asleep on watchWord_ while nothing waits.
  std::thread watcher_;
  std::atomic<uint32_t> watchWord_{0};
  bool watching_ = false;     // guarded by mu_
  bool watcherStop_ = false;  // guarded by mu_
};

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // A task on a thread of its own, which may end the last reference to what it runs on.
  void Start(std::function<void()> fn);
  // Counts as a task until the value goes, without a thread: for work the group's owner must
  // wait for that runs elsewhere (on a pool).
  std::shared_ptr<void> Hold();
  // Until every task started so far, and those they start, has returned.
  void Wait();
  // As Wait, for at most d; true when none is left.
  bool WaitFor(std::chrono::nanoseconds d);
  // Tasks started since the group was made: each one is a thread.
  uint64_t Started() const { return started_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  size_t running_ = 0;
  std::atomic<uint64_t> started_{0};
};

}  // namespace quellnet::engine
