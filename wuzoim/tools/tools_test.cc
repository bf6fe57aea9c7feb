/*
 * Checks the caller filter by capturing stdout around small logging functions, and the handler
 * cache's size limit by overfilling it. Both tests work on the process-wide objects, so the filter
 * test clears the key set before and after.
 */
#include "wuzoim/tools/tools.h"

#include <gtest/gtest.h>

namespace wuzoim::tools {
namespace {

int parseLine = 0;
// The argument is evaluated even when the line is filtered out, and it records the line number the
// prefix must show.
void Parse() { Info("parsed %d", parseLine = __LINE__); }
void Other() { Info("other"); }

std::string Captured(void (*fn)()) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

TEST(Info, WritesOnlyForShownCallers) {
  quellnet::engine::GlobalInit("console", "", "debug", 1);
  showMethods().Clear();
  EXPECT_EQ(Captured(Parse), "");

  showMethods().Add("*");
  std::string line = Captured(Parse);
  EXPECT_NE(line.find(fmt::format("[tools_test.cc:{0}]parsed {0}\n", parseLine)), std::string::npos)
      << line;

  showMethods().Clear();
  showMethods().Add("tools_test.cc.Parse");
  EXPECT_NE(Captured(Parse).find("]parsed "), std::string::npos);
  EXPECT_EQ(Captured(Other), "");
  showMethods().Clear();
}

TEST(Caches, HandlerRecordKeepsTheMostRecentTenThousand) {
  Caches& c = CreateCaches();
  // Adds 10001 keys, k0 to k10000, to a cache of 10000, so just the oldest, k0, is evicted.
  for (int k = 0; k <= 10000; ++k) c.handlerRecord.Add("k" + std::to_string(k), true);
  EXPECT_FALSE(c.handlerRecord.Contains("k0"));
  EXPECT_TRUE(c.handlerRecord.Contains("k1"));
  EXPECT_TRUE(c.handlerRecord.Contains("k10000"));
  c.Forever_Lru.Add("x", std::any(3));
  EXPECT_EQ(std::any_cast<int>(*c.Forever_Lru.Get("x")), 3);
}

}  // namespace
}  // namespace wuzoim::tools
