#include "quellnet/engine/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/testenv/testenv.h"
#include "quellnet/engine/log_queue.h"

namespace quellnet::engine {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The logger is process-wide, so its life is followed in one test, step by step.
TEST(EngineLog, GlobalInitSteps) {
  ASSERT_EQ(Log(), nullptr);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(GlobalInit("console", "", "debug", 1));
  ASSERT_NE(Log(), nullptr);
  EXPECT_EQ(Log()->GetLevel(), LevelDebug);
  EXPECT_TRUE(Log()->HasOutput("console"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  // The overlay's repeat: refused, one error line on the console, the level unchanged.
  ::testing::internal::CaptureStdout();
  platform::error::Error again = GlobalInit("console", "", "debug", 1);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(again);
  EXPECT_NE(out.find(" [E] [log.cc:"), std::string::npos) << out;
  EXPECT_NE(out.find("] Log.SetLogger err:" + again.Text() + "\n"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ(Log()->GetLevel(), LevelDebug);

  std::string dir = platform::testenv::TempDir("engine-log");
  std::string a = dir + "/a.log", b = dir + "/b.log";
  platform::error::Error bad = GlobalInit("file", a, "verbose", 1);
  EXPECT_EQ(bad.Text(), "Unprocessed logging level");
  EXPECT_TRUE(Log()->HasOutput("file"));  // added before the level was looked at
  EXPECT_EQ(Log()->GetLevel(), LevelDebug);

  // A new path: outputs dropped, a console put back, the level kept, then the new file.
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(GlobalInit("file", b, "warn", 1));
  EXPECT_EQ(Log()->GetLevel(), LevelWarn);
  Log()->Info("hidden %d", 1);
  Log()->Warn("shown %s %d", "x", 2);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(a), "");
  std::string inB = ReadFile(b);
  EXPECT_NE(inB.find(" [W] [log_test.cc:"), std::string::npos) << inB;
  EXPECT_NE(inB.find("] shown x 2\n"), std::string::npos) << inB;
  EXPECT_EQ(inB.find("hidden"), std::string::npos);
  EXPECT_EQ(out, inB);
}

TEST(EngineLog, QueueLines) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 1;
  tm.tm_mday = 3;
  tm.tm_hour = 13;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  auto date =
      std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(42);

  std::string dir = platform::testenv::TempDir("engine-queue");
  LogQueue queue(LOG_file, dir + "/q.txt");
  EXPECT_EQ(LogQueue::Line({date, 9, 0, "odd"}), "2025-02-03 13:05:09.042 [?] odd\n");
  ::testing::internal::CaptureStdout();
  queue.pro({date, log_level_info, LOG_console_and_file, "both"});
  queue.pro({date, log_level_error, LOG_console, "nowhere"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "2025-02-03 13:05:09.042 [I] both\n\n");
  EXPECT_EQ(ReadFile(dir + "/q.txt"), "2025-02-03 13:05:09.042 [I] both\n");

  // Queued entries are written in order by the queue's own task (kind 0: the queue's kind).
  auto q = NewLog(LOG_file, dir + "/n.txt");
  for (int k = 0; k < 3; ++k) q->Put({date, log_level_debug, 0, std::to_string(k)});
  std::string want =
      "2025-02-03 13:05:09.042 [D] 0\n2025-02-03 13:05:09.042 [D] 1\n2025-02-03 13:05:09.042 [D] "
      "2\n";
  while (ReadFile(dir + "/n.txt") != want) std::this_thread::yield();
}

}  // namespace
}  // namespace quellnet::engine
