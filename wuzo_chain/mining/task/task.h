#pragma once

// Named periodic jobs of one node, run on the node's clock so a job costs no thread and a test
// clock drives it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock/clock.h"

namespace wuzo_chain::mining::task {

class Task : public std::enable_shared_from_this<Task> {
 public:
  Task(std::string name, std::chrono::nanoseconds it, std::function<void()> m);
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const std::string& Name() const { return name; }
  // Runs the job once on the calling thread, whether or not it is scheduled.
  void Exec();
  // True while the job is scheduled.
  bool Status() const;
  // Unschedules the job and waits for a run in progress, unless called from that run. False when
  // it was not scheduled.
  bool Stop();

 private:
  friend class TaskManager;
  bool Start(platform::clock::Clock& clock);
  void Tick();

  const std::string name;
  const std::chrono::nanoseconds it;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool s = false;
  const std::function<void()> m;
  std::shared_ptr<platform::clock::Timer> done;
  bool running_ = false;
  std::thread::id runner_;
};

class TaskManager {
 public:
  // The clock must outlive the manager.
  explicit TaskManager(platform::clock::Clock& clock) : clock_(clock) {}
  // Stops every job, so nothing of this manager runs afterwards.
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Runs fn every it, first after one interval, until Stop(name). False when a job of that name
  // exists or the interval is not positive.
  bool Do(const std::string& name, std::chrono::nanoseconds it, std::function<void()> fn);
  bool Exists(const std::string& name) const;
  // Stops and forgets the job, so its name can be used again. False when there is none.
  bool Stop(const std::string& name);
  std::shared_ptr<Task> Get(const std::string& name) const;

 private:
  platform::clock::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Task>> taskMap;
};

}  // namespace wuzo_chain::mining::task
