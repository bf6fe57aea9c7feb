#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/sched/scheduler.h"

namespace wuzoim::filestore {

// The store's timers run on the one shared scheduler of the process: one-shot, re-armed with
// Reset, and Stop never waits for a callback that is already running.
using Timer = platform::sched::Timer;

inline std::shared_ptr<Timer> AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  return platform::sched::Scheduler::Default().AfterFunc(d, std::move(fn));
}

}  // namespace wuzoim::filestore
