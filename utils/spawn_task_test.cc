#include "utils/spawn_task.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace utils {
namespace {

// Starts each job on a thread the test joins, so it knows when the job has ended.
struct Joined {
  std::vector<std::thread> threads;
  TaskStarter Starter() {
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
    j.Join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
  }
}

TEST(SpawnTask, DefaultStarterRunsOnAnotherThread) {
  std::promise<std::thread::id> ran;
  auto got = ran.get_future();
  SpawnTask([&] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_NE(got.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace utils
