/*
 * Tests how SpawnTask contains faults and what a fault report contains. Joined replaces the
 * default detached thread with one the test can join, which gives a definite point at which the
 * captured output is complete. The frame test sets the global Log and logIsOpen and resets both
 * before it checks the lines.
 */
#include "utils/spawn_task.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "utils/panic_report.h"

namespace utils {
namespace {

// Starts each job on a thread the test joins, so it knows when the job has ended.
struct Joined {
  // Join must run before these are destroyed, because destroying a joinable std::thread terminates
  // the process.
  std::vector<std::thread> threads;
  TaskStarter Starter() {
    // The starter holds a pointer to this object, so it must not outlive it.
    return [this](std::function<void()> job) { threads.emplace_back(std::move(job)); };
  }
  void Join() {
    for (auto& t : threads) t.join();
  }
};

TEST(SpawnTask, FaultPrintsOneLineAndEndsOnlyTheJob) {
  struct Case {
    std::function<void()> f;
    std::string out;
  };
  // Covers a what() text, a thrown string, a value of another type and a job that ends normally
  // and prints nothing.
  std::vector<Case> cases = {
      {[] { throw std::runtime_error("boom"); }, "boom\n"},
      {[] { throw std::string("boom"); }, "boom\n"},
      {[] { throw 42; }, "unknown fault\n"},
      {[] {}, ""},
  };
  for (const auto& c : cases) {
    Joined j;
    testing::internal::CaptureStdout();
    SpawnTask(c.f, j.Starter());
    // Joining before the capture is read makes sure that the job's output is in it.
    j.Join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
  }
}

TEST(SpawnTask, DefaultStarterRunsOnAnotherThread) {
  std::promise<std::thread::id> ran;
  auto got = ran.get_future();
  SpawnTask([&] { ran.set_value(std::this_thread::get_id()); });
  // get() blocks until the job has run, so the variables it captured by reference are still alive
  // when it uses them.
  EXPECT_NE(got.get(), std::this_thread::get_id());
}

TEST(SpawnTask, FrameReportNamesFunctionSourceFileAndLine) {
  std::vector<std::string> lines;
  Log = [&](int level, const std::string& line) {
    EXPECT_EQ(level, kLogLevelError);
    lines.push_back(line);
  };
  logIsOpen = true;
  int callLine = 0;
  testing::internal::CaptureStdout();
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    // __LINE__ + 1 is the line of the call below, so the two lines must stay next to each other.
    callLine = __LINE__ + 1;
    PrintPanicStack(std::current_exception());
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "boom\n");
  WaitPanicReports();
  logIsOpen = false;
  // Log refers to the local vector and must not stay set after the test returns.
  Log = nullptr;

  ASSERT_GE(lines.size(), 2u);
  // rfind with position 0 can match only at the start, so this checks the line's prefix.
  EXPECT_EQ(lines[0].rfind("0 frame :[func:utils::PrintPanicStack(", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("utils/spawn_task.cc,line:"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("1 frame :[func:", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("utils/spawn_task_test.cc,line:" + std::to_string(callLine) + "]\n"),
            std::string::npos)
      << lines[1];
  EXPECT_LE(lines.size(), 10u);
}

}  // namespace
}  // namespace utils
