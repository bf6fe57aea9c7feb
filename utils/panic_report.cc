#include "utils/panic_report.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/format/printf.h"
#include "platform/stacktrace/stacktrace.h"

namespace utils {

namespace {

struct Job {
  platform::stacktrace::Trace trace;
  FrameLineSink sink;
};

// One task for all reports, started by the first. Its reads of the debug information are then
// made once for the process.
class Reporter {
 public:
  void Post(Job job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    posted_++;
    changed_.notify_all();
  }

  void Wait() {
    std::unique_lock lock(mu_);
    const uint64_t target = posted_;
    changed_.wait(lock, [&] { return done_ >= target; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return !jobs_.empty(); });
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      int depth = 0;
      for (const auto& f : platform::stacktrace::Resolve(job.trace)) {
        if (f) {
          job.sink(platform::format::Sprintf("%d frame :[func:%s,file:%s,line:%d]\n", depth,
                                             f->func, f->file, f->line));
        }
        depth++;
      }
      lock.lock();
      done_++;
      changed_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  uint64_t posted_ = 0;
  uint64_t done_ = 0;
  std::jthread worker_{[this] { Loop(); }};  // last: starts once the rest exists
};

Reporter& TheReporter() {
  static Reporter* reporter = new Reporter();  // lives with the process, as its task does
  return *reporter;
}

}  // namespace

// Not inlined, so that the frame it skips for itself is always there.
[[gnu::noinline]] void ReportPanicFrames(FrameLineSink sink) {
  TheReporter().Post(Job{platform::stacktrace::Capture(1, 10), std::move(sink)});
}

void WaitPanicReports() { TheReporter().Wait(); }

}  // namespace utils
