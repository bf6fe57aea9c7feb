#include "utils/task.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "utils/fake_clock.h"

namespace utils {
namespace {

using namespace std::chrono_literals;

// Records the jobs the scheduler runs and lets a test wait for a number of them.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  std::function<void(const std::string&)> during;  // runs inside a job, before it is recorded

  TaskFunction Func() {
    return [this](const std::string& cls, const std::string& params) {
      if (during) during(cls);
      std::lock_guard l(mu);
      ran.push_back(cls + ":" + params);
      cv.notify_all();
    };
  }
  std::vector<std::string> AwaitRuns(size_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return ran.size() >= n; });
    return ran;
  }
  size_t Runs() {
    std::lock_guard l(mu);
    return ran.size();
  }
};

TEST(Task, IdleUntilUpdateThenRunsDueEntryInListOrder) {
  FakeClock clock;
  Recorder rec;
  auto t = NewTask(rec.Func(), clock);
  clock.AwaitWaits(1);
  clock.Advance(24h);  // the idle wait ends and the empty list is read again
  clock.AwaitWaits(2);
  EXPECT_EQ(rec.Runs(), 0u);

  int64_t now = UnixSeconds(clock.Now());
  t->InsertForTest({{now - 5, "a", "1"}, {now - 5, "b", "2"}});  // passed: runs at once
  EXPECT_EQ(rec.AwaitRuns(2), (std::vector<std::string>{"a:1", "b:2"}));
  clock.AwaitWaits(3);
  std::shared_lock l(t->lock);
  EXPECT_TRUE(t->task.empty());
  EXPECT_TRUE(t->taskMap.empty());
}

TEST(Task, FutureEntryRunsWhenItsSecondComes) {
  FakeClock clock;
  Recorder rec;
  auto t = NewTask(rec.Func(), clock);
  int64_t now = UnixSeconds(clock.Now());
  clock.AwaitWaits(1);
  t->InsertForTest({{now + 10, "later", ""}, {now + 3, "sooner", ""}});
  clock.AwaitWaits(2);  // woken by update, now waiting for the earlier second
  clock.Advance(2s);
  EXPECT_EQ(rec.Runs(), 0u);
  clock.Advance(1s);
  EXPECT_EQ(rec.AwaitRuns(1), std::vector<std::string>{"sooner:"});
  clock.AwaitWaits(3);
  clock.Advance(7s);
  EXPECT_EQ(rec.AwaitRuns(2), (std::vector<std::string>{"sooner:", "later:"}));
}

TEST(Task, RemovesTheEntryItRanBySecondNotByPlace) {
  FakeClock clock;
  Recorder rec;
  std::unique_ptr<Task> t;
  int64_t now = UnixSeconds(clock.Now());
  // While the entry of now runs, an earlier second is put in front of it.
  rec.during = [&](const std::string& cls) {
    if (cls == "first") t->InsertForTest({{now - 1, "earlier", ""}});
  };
  t = std::make_unique<Task>(rec.Func(), clock);
  t->InsertForTest({{now + 100, "last", ""}, {now, "first", ""}});
  EXPECT_EQ(rec.AwaitRuns(2), (std::vector<std::string>{"first:", "earlier:"}));
  clock.Advance(100s);
  EXPECT_EQ(rec.AwaitRuns(3), (std::vector<std::string>{"first:", "earlier:", "last:"}));
}

TEST(Task, CancelEndsTheLoopAndClosesUpdate) {
  FakeClock clock;
  Recorder rec;
  auto t = NewTask(rec.Func(), clock);
  clock.AwaitWaits(1);
  t->Cancel();
  t.reset();  // joins the loop
  SUCCEED();
}

TEST(Task, TaskFuncDispatchesRegisteredClassesOnly) {
  std::string seen;
  taskFunc("nobody", "x");  // unknown: ignored
  taskClass.LoadOrStore("utils-test",
                        [&](const std::string& c, const std::string& p) { seen = c + "/" + p; });
  taskFunc("utils-test", "p");
  EXPECT_EQ(seen, "utils-test/p");
}

}  // namespace
}  // namespace utils
