#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/clock.h"
#include "utils/sync_map.h"

namespace utils {

// A job: when to run (Unix seconds), its class and its parameters, handed to the dispatch
// function.
struct Tick {
  int64_t tick = 0;
  std::string class_;
  std::string params;
};

// All jobs due at one second, run in list order.
struct Ticks {
  std::shared_mutex lock;
  int64_t tick = 0;
  std::vector<Tick> ticks;
};

using TaskFunction = std::function<void(const std::string& cls, const std::string& params)>;

// The timed-task scheduler: runs each pending second's jobs when it comes, one after the other on
// its own thread. The loop idles 24 h at a time while nothing is pending and ends when the
// scheduler is cancelled or destroyed.
class Task {
 public:
  explicit Task(TaskFunction function, Clock& clock = Clock::Real());
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Ends the loop (cancelRoot); it closes update on the way out.
  void Cancel() { loop_.request_stop(); }

  // Internal: nothing in this program adds jobs; tests put them in through this hook, which does
  // what an adding operation would (entry of the second in ascending order, then one update).
  void InsertForTest(std::vector<Tick> ticks);

  std::shared_mutex lock;
  std::vector<std::shared_ptr<Ticks>> task;  // ascending by tick; the first is due next
  std::map<int64_t, std::shared_ptr<Ticks>> taskMap;
  TaskFunction function;
  bool isStart = true;
  std::shared_ptr<Ticks> nowTick;
  Signal update;

 private:
  void Start(std::stop_token contextRoot);
  void Run(const std::shared_ptr<Ticks>& entry);
  void InsertLocked(Tick t);

  Clock& clock_;
  std::jthread loop_;  // last member: the loop starts once everything else exists
};

// Creates a scheduler with empty lists and starts its loop.
std::unique_ptr<Task> NewTask(TaskFunction function, Clock& clock = Clock::Real());

// The class registry the dispatch function looks jobs up in; empty in this program.
using TaskClassFunc = std::function<void(const std::string& cls, const std::string& params)>;
extern SyncMap<std::string, TaskClassFunc> taskClass;

// The dispatch function of the process-wide scheduler: runs the registered class, ignores an
// unknown one.
void taskFunc(const std::string& cls, const std::string& params);

// A once-guard made at start-up beside the scheduler; nothing in this program uses it.
extern std::once_flag timeOnec;

// The process-wide scheduler, null until StartTask.
extern Task* task;

// The last start-up step of the utilities: creates task with taskFunc and starts its loop. It runs
// for the life of the process. Calling it again does nothing.
void StartTask();

}  // namespace utils
