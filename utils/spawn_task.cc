/*
 * Runs jobs so that an exception thrown in one ends only that job. SpawnTask wraps the function in
 * RunCaught and hands it to a starter; a caught exception goes to PrintPanicStack, which writes
 * its text to standard output and, while logIsOpen is set and logLevel allows it, reports stack
 * frames through Log.
 */
#include "utils/spawn_task.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/format/printf.h"

namespace utils {

std::atomic<bool> logIsOpen{false};
std::atomic<int> logLevel{kLogLevelError};
// Unlike the two flags this is no atomic, so set it before logIsOpen is turned on.
std::function<void(int, const std::string&)> Log;

namespace {

std::string Demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter. A name that does
  // not demangle is returned unchanged.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

void ReportFrames() {
  void* frames[10];
  int n = backtrace(frames, 10);
  for (int depth = 0; depth < 10; ++depth) {
    Dl_info info{};
    // A frame without information is skipped; the depth still counts.
    if (depth >= n || dladdr(frames[depth], &info) == 0 || info.dli_sname == nullptr) continue;
    std::string line = platform::format::Sprintf("%d frame :[func:%s,file:%s,line:%d]\n", depth,
                                                 Demangle(info.dli_sname),
                                                 info.dli_fname ? info.dli_fname : "", 0);
    if (Log) Log(kLogLevelError, line);
  }
}

// An exception that left a thread's function would call std::terminate and end the whole process.
void RunCaught(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    PrintPanicStack(std::current_exception());
  }
}

}  // namespace

// Rethrowing is the way to reach the value behind an exception_ptr, which must not be null here. A
// thrown literal arrives as const char*; a thrown 42 matches none of the typed handlers.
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

void PrintPanicStack(const std::exception_ptr& fault) {
  std::string line = FaultText(fault) + "\n";
  // One write, so lines of faults in several jobs do not interleave.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // Higher levels log more: with logLevel at 2 the frames are left out, at 3 or above they are
  // reported.
  if (logIsOpen.load() && logLevel.load() >= kLogLevelError) ReportFrames();
}

void SpawnTask(std::function<void()> f, const TaskStarter& start) {
  // The job owns f, since it may run after SpawnTask has returned.
  start([f = std::move(f)] { RunCaught(f); });
}

void SpawnTask(std::function<void()> f) {
  // Nobody can join a detached thread, so whatever f refers to must outlive it.
  SpawnTask(std::move(f), [](std::function<void()> job) { std::thread(std::move(job)).detach(); });
}

}  // namespace utils
