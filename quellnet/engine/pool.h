#pragma once

// The engine's own threads: a pool for peer-driven work (dispatches, version and connect
// callbacks) that grows up to a bound, and a group of long-lived session tasks that the engine
// waits for when it goes away.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quellnet::engine {

class Pool {
 public:
  explicit Pool(int maxThreads) : max_(static_cast<size_t>(maxThreads < 1 ? 1 : maxThreads)) {}
  // Runs the queued work, then joins the threads.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void Submit(std::function<void()> fn);

 private:
  // A thread's wake-up, which lives as long as the pool.
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };
  void Work(Idle& self);

  const size_t max_;
  std::mutex mu_;
  std::deque<std::function<void()>> work_;
  std::atomic<size_t> queued_{0};  // work_.size(), for the spinning thread
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Idle>> wakeups_;
  // The most recently idle thread is woken first: its cache is warm, and under a steady load the
  // same few threads do the work while the others stay asleep.
  std::vector<Idle*> idle_;
  // Threads woken or started that have not yet looked at the queue, and the one thread that
  // watches the queue for a moment before it sleeps: new work beyond them wakes another.
  size_t waking_ = 0;
  size_t spinning_ = 0;
  bool stopping_ = false;
};

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // A task on a thread of its own, which may end the last reference to what it runs on.
  void Start(std::function<void()> fn);
  // Until every task started so far, and those they start, has returned.
  void Wait();
  // As Wait, for at most d; true when none is left.
  bool WaitFor(std::chrono::nanoseconds d);

 private:
  std::mutex mu_;
  std::condition_variable done_;
  size_t running_ = 0;
};

}  // namespace quellnet::engine
