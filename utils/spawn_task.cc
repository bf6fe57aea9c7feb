#include "utils/spawn_task.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <cstdio>
#include <thread>

#include "platform/stacktrace/stacktrace.h"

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
  for (const std::string& frame : PanicFrameLines()) Log(kLogLevelError, frame);
}

[[gnu::noinline]] std::vector<std::string> PanicFrameLines() {
  std::vector<std::string> lines;
  int depth = 0;
  // Skips this function: depth 0 is its caller.
  for (const auto& f : platform::stacktrace::CallerFrames(1, 10)) {
    if (f) {
      lines.push_back(
          fmt::sprintf("%d frame :[func:%s,file:%s,line:%d]\n", depth, f->func, f->file, f->line));
    }
    depth++;
  }
  return lines;
}

void SpawnTask(std::function<void()> f, const TaskStarter& start) {
  start([f = std::move(f)] { RunCaught(f); });
}

void SpawnTask(std::function<void()> f) {
  SpawnTask(std::move(f), [](std::function<void()> job) { std::thread(std::move(job)).detach(); });
}

}  // namespace utils
