#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <string>

namespace utils {

// How SpawnTask starts a job; tests pass one that lets them join it.
using TaskStarter = std::function<void(std::function<void()>)>;

// Runs f on a thread of its own and returns at once. Spawned jobs may block, so they stay off
// the shared scheduler's few workers. A fault raised in f is reported (PrintPanicStack) and ends
// only that job.
void SpawnTask(std::function<void()> f);
void SpawnTask(std::function<void()> f, const TaskStarter& start);

// Reports a caught fault: its value as one line on standard output and, while the package's
// numeric logger is open, the frames of the reporting routine at error level (ReportPanicFrames,
// written a little later by the report's own task).
void PrintPanicStack(const std::exception_ptr& fault);

// The text of a fault's value: what() of an exception, the text of a thrown text, and a fixed
// text for anything else.
std::string FaultText(const std::exception_ptr& fault);

// The package's numeric-level error log for the frame report. Nothing in this program opens it,
// so logIsOpen stays false.
inline constexpr int kLogLevelError = 3;
extern std::atomic<bool> logIsOpen;
extern std::atomic<int> logLevel;
extern std::function<void(int level, const std::string& line)> Log;

}  // namespace utils
