/*
 * Runs each task on its own thread and joins them all on destruction, asking them to stop first,
 * since a task that loops until stopped would otherwise block the join forever.
 */
#include "platform/sched/tasks.h"

namespace platform::sched {

Tasks::~Tasks() {
  RequestStop();
  Wait();
}

void Tasks::Start(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([fn = std::move(fn), token = stop_.get_token()] { fn(token); });
}

void Tasks::Wait() {
  while (true) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return;
      batch.swap(threads_);
    }
    // Joined without the lock, so that a running task can still call Start; the loop then picks up
    // its thread.
    for (auto& t : batch) t.join();
  }
}

}  // namespace platform::sched
