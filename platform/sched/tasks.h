#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace platform::sched {

// Background tasks owned by one object: each runs on its own thread, shares one stop token that
// is triggered when the owner goes away, and is joined then.
class Tasks {
 public:
  Tasks() = default;
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  void Start(std::function<void(std::stop_token)> fn);
  // Waits until every task started so far (and any they start meanwhile) has returned.
  void Wait();
  // Asks every task, running or started later, to stop; does not wait.
  void RequestStop() { stop_.request_stop(); }

 private:
  std::stop_source stop_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace platform::sched
