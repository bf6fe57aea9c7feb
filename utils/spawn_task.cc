#include "utils/spawn_task.h"

#include <cstdio>
#include <thread>

#include "utils/panic_report.h"

namespace utils {

std::atomic<bool> logIsOpen{false};
std::atomic<int> logLevel{kLogLevelError};
std::function<void(int, const std::string&)> Log;

namespace {

void RunCaught(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    PrintPanicStack(std::current_exception());
  }
}

}  // namespace

std::string FaultText(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown fault";
  }
}

// Not inlined: its own frame is depth 0 of the report.
[[gnu::noinline]] void PrintPanicStack(const std::exception_ptr& fault) {
  std::string line = FaultText(fault) + "\n";
  // One write, so lines of faults in several jobs do not interleave.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (!logIsOpen.load() || logLevel.load() < kLogLevelError || !Log) return;
  ReportPanicFrames([log = Log](const std::string& frame) { log(kLogLevelError, frame); });
}

void SpawnTask(std::function<void()> f, const TaskStarter& start) {
  start([f = std::move(f)] { RunCaught(f); });
}

void SpawnTask(std::function<void()> f) {
  SpawnTask(std::move(f), [](std::function<void()> job) { std::thread(std::move(job)).detach(); });
}

}  // namespace utils
