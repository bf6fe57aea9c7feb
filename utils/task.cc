#include "utils/task.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace utils {

SyncMap<std::string, TaskClassFunc> taskClass;
Task* task = nullptr;
std::once_flag timeOnec;

namespace {
constexpr std::chrono::hours kIdleWait{24};
}

Task::Task(TaskFunction f, Clock& clock)
    : function(std::move(f)), clock_(clock), loop_([this](std::stop_token st) { Start(st); }) {}

Task::~Task() {
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
}

void Task::Start(std::stop_token contextRoot) {
  while (true) {
    std::shared_ptr<Ticks> first;
    {
      std::shared_lock l(lock);
      if (!task.empty()) first = task.front();
    }
    Wake w;
    if (!first) {
      w = clock_.WaitFor(kIdleWait, &update, contextRoot);
      if (w == Wake::kTime) continue;
    } else {
      // Monotonic time is read before the wall clock, so a clock that moves between the two
      // reads can only make the wait shorter, never miss the second.
      auto elapsed = clock_.Elapsed();
      int64_t now = UnixSeconds(clock_.Now());
      if (first->tick <= now) {
        Run(first);
        continue;
      }
      w = clock_.WaitUntil(elapsed + std::chrono::seconds(first->tick - now), &update, contextRoot);
      if (w == Wake::kTime) {
        Run(first);
        continue;
      }
    }
    if (w == Wake::kStop) break;
    // update: the pending list may have changed, so look again.
  }
  update.Close();
}

void Task::Run(const std::shared_ptr<Ticks>& entry) {
  std::vector<Tick> jobs;
  {
    std::shared_lock l(entry->lock);
    jobs = entry->ticks;
  }
  for (const Tick& t : jobs) function(t.class_, t.params);
  std::unique_lock l(lock);
  taskMap.erase(entry->tick);
  // By its second, not by its place: an earlier second may have been put in front meanwhile.
  std::erase_if(task, [&](const std::shared_ptr<Ticks>& e) { return e->tick == entry->tick; });
}

void Task::InsertForTest(std::vector<Tick> ticks) {
  {
    std::unique_lock l(lock);
    for (Tick& t : ticks) InsertLocked(std::move(t));
  }
  update.Notify();
}

void Task::InsertLocked(Tick t) {
  {
    auto& entry = taskMap[t.tick];
    if (!entry) {
      entry = std::make_shared<Ticks>();
      entry->tick = t.tick;
      auto at =
          std::lower_bound(task.begin(), task.end(), t.tick,
                           [](const std::shared_ptr<Ticks>& e, int64_t s) { return e->tick < s; });
      task.insert(at, entry);
    }
    std::unique_lock el(entry->lock);
    entry->ticks.push_back(std::move(t));
  }
}

std::unique_ptr<Task> NewTask(TaskFunction function, Clock& clock) {
  return std::make_unique<Task>(std::move(function), clock);
}

void taskFunc(const std::string& cls, const std::string& params) {
  if (auto f = taskClass.Load(cls)) (*f)(cls, params);
}

void StartTask() {
  static std::once_flag once;
  // Never destroyed: its loop ends with the process.
  std::call_once(once, [] { task = NewTask(taskFunc).release(); });
}

}  // namespace utils
