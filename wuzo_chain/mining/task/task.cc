/*
 * Runs named jobs at fixed intervals on a clock's timers and lets a caller stop one and wait out
 * its current run. TaskManager keeps the jobs by name: Do starts one, Stop takes it out of the map
 * before stopping it. A Task guards its scheduled flag and its running mark with its own mutex.
 * Neither mutex is held while a job's function runs, so a job may stop itself or call the manager.
 */
#include "wuzo_chain/mining/task/task.h"

#include <utility>
#include <vector>

namespace wuzo_chain::mining::task {

Task::Task(std::string name, std::chrono::nanoseconds it, std::function<void()> m)
    : name(std::move(name)), it(it), m(std::move(m)) {}

// No wait is needed: a tick under way holds a shared pointer, so destruction cannot begin before
// it ends.
Task::~Task() {
  if (done) done->Stop();
}

bool Task::Start(platform::clock::Clock& clock) {
  std::weak_ptr<Task> self = weak_from_this();
  auto timer = clock.Every(it, [self] {
    // The task may be gone while a tick is queued; a live one is kept alive for the run.
    if (auto t = self.lock()) t->Tick();
  });
  std::lock_guard lock(mu_);
  done = std::move(timer);
  s = true;
  return true;
}

void Task::Tick() {
  std::unique_lock lock(mu_);
  // A tick that was queued before Stop took the lock ends here.
  if (!s) return;
  running_ = true;
  runner_ = std::this_thread::get_id();
  lock.unlock();
  m();
  lock.lock();
  running_ = false;
  runner_ = {};
  idle_.notify_all();
}

// Leaves running_ alone, so Stop does not wait for a run started this way.
void Task::Exec() { m(); }

bool Task::Status() const {
  std::lock_guard lock(mu_);
  return s;
}

bool Task::Stop() {
  std::unique_lock lock(mu_);
  if (!s) return false;
  // Cleared before the lock is released, so a tick starting from now on returns at once and just a
  // run already marked is left to wait for.
  s = false;
  auto timer = done;
  lock.unlock();
  if (timer) timer->Stop();
  lock.lock();
  const auto me = std::this_thread::get_id();
  idle_.wait(lock, [&] { return !running_ || runner_ == me; });
  return true;
}

TaskManager::~TaskManager() {
  std::map<std::string, std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(mu_);
    // Emptied under the lock but stopped outside it, because a run being waited for may call the
    // manager.
    tasks.swap(taskMap);
  }
  for (auto& [name, t] : tasks) t->Stop();
}

bool TaskManager::Do(const std::string& name, std::chrono::nanoseconds it,
                     std::function<void()> fn) {
  if (it <= std::chrono::nanoseconds::zero()) return false;
  std::lock_guard lock(mu_);
  if (taskMap.contains(name)) return false;
  auto t = std::make_shared<Task>(name, it, std::move(fn));
  t->Start(clock_);
  taskMap.emplace(name, std::move(t));
  return true;
}

bool TaskManager::Exists(const std::string& name) const {
  std::lock_guard lock(mu_);
  return taskMap.contains(name);
}

std::shared_ptr<Task> TaskManager::Get(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto i = taskMap.find(name);
  return i == taskMap.end() ? nullptr : i->second;
}

bool TaskManager::Stop(const std::string& name) {
  std::shared_ptr<Task> t;
  {
    std::lock_guard lock(mu_);
    auto i = taskMap.find(name);
    if (i == taskMap.end()) return false;
    t = std::move(i->second);
    taskMap.erase(i);
  }
  // Outside the lock: the job may itself call into the manager.
  t->Stop();
  return true;
}

}  // namespace wuzo_chain::mining::task
