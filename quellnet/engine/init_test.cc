#include "quellnet/engine/init.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "quellnet/engine/log.h"
#include "quellnet/engine/log_queue.h"
#include "quellnet/engine/panic.h"
#include "utils/panic_report.h"

namespace quellnet::engine {
namespace {

#define CHECK_OR_EXIT(cond)                        \
  do {                                             \
    if (!(cond)) {                                 \
      std::fprintf(stderr, "failed: %s\n", #cond); \
      std::exit(1);                                \
    }                                              \
  } while (0)

// The logger is process-wide, so each case runs in a fresh process, whose console (standard
// output) is sent to standard error for the death test to read.
class EngineInitDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EngineInitDeathTest, StartUpMakesTheConsoleLoggerAndTheOverlaysRepeatIsRefused) {
  EXPECT_EXIT(
      {
        dup2(2, 1);
        CHECK_OR_EXIT(Log() == nullptr);
        CHECK_OR_EXIT(!Init());
        CHECK_OR_EXIT(Log()->GetLevel() == LevelDebug && Log()->HasOutput("console"));
        CHECK_OR_EXIT(&NLog() == &NLog() && NLog().t == LOG_console &&
                      NLog().filepath == "log.txt");
        // What the overlay's start-up asks next.
        CHECK_OR_EXIT(GlobalInit("console", "", "debug", 1));
        CHECK_OR_EXIT(Log()->GetLevel() == LevelDebug);
        std::fflush(stdout);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "\\[E\\] .*Log.SetLogger err:");
}

TEST_F(EngineInitDeathTest, FrameReportNamesSourceFileAndLine) {
  EXPECT_EXIT(
      {
        dup2(2, 1);
        CHECK_OR_EXIT(!Init());
        try {
          throw std::runtime_error("boom");
        } catch (...) {
          PrintPanicStack();
        }
        utils::WaitPanicReports();
        std::fflush(stdout);
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      // The test's own frame is the line the death test's statement starts on.
      "boom\n(.|\n)*0 frame :\\[func:quellnet::engine::PrintPanicStack\\(\\)[^,]*,file:[^,]*"
      "/panic\\.cc,line:[1-9][0-9]*\\](.|\n)*1 frame :\\[func:[^,]*TestBody\\(\\),file:[^,]*"
      "/init_test\\.cc,line:[1-9][0-9]*\\]");
}

}  // namespace
}  // namespace quellnet::engine
