/*
 * Tests the small utilities: the process-wide counter, random numbers, time formatting and
 * directory creation. The counter's first value is checked in a child process, because other tests
 * in this binary draw from the same counter. The time test changes TZ and the directory test
 * changes the umask; both are process-wide and are put back before the test ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "utils/acc.h"
#include "utils/file.h"
#include "utils/rand.h"
#include "utils/timefmt.h"

namespace utils {
namespace {

TEST(AccNumberDeathTest, StartsAtOneAndCounts) {
  // Runs in a fresh process, so this is the process's first draw.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code, 0 only if the first two draws were 1 and 2.
  EXPECT_EXIT(
      {
        bool ok = GetAccNumber() == 1 && GetAccNumber() == 2;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(AccNumber, UniqueAcrossThreads) {
  std::vector<std::vector<uint64_t>> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); t++) {
    threads.emplace_back([&got, t] {
      // Each thread appends to its own vector, so only GetAccNumber itself is exercised
      // concurrently.
      for (int i = 0; i < 1000; i++) got[t].push_back(GetAccNumber());
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // A number handed out twice would collapse in the set and leave fewer than 8 * 1000 entries.
  EXPECT_EQ(all.size(), 8000u);
}

TEST(Rand, Ranges) {
  // 1 has 0 as its only possible result; zero and negative bounds return 0 without a draw.
  for (int64_t n : {int64_t{1}, int64_t{0}, int64_t{-5}, INT64_MIN}) {
    for (int i = 0; i < 20; i++) EXPECT_EQ(GetRandNum(n), 0) << n;
  }
  // Every value of a small range turns up, and nothing outside it.
  std::set<int64_t> seen;
  // With 2000 draws, the chance that one of the seven values never turns up is negligible.
  for (int i = 0; i < 2000; i++) {
    int64_t r = GetRandNum(7);
    ASSERT_GE(r, 0);
    ASSERT_LT(r, 7);
    seen.insert(r);
  }
  EXPECT_EQ(seen.size(), 7u);
  for (int i = 0; i < 100; i++) {
    int64_t r = GetRandNum(INT64_MAX);
    ASSERT_GE(r, 0);
  }

  auto a = Rand16Byte();
  auto b = Rand16Byte();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_NE(*a, *b);
}

std::string Shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) pclose(p);
  // Drops the one newline that ends the command's output, so the result compares directly with a
  // formatted time.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(TimeFormat, InjectedTimes) {
  tm t{};
  // tm counts years from 1900 and months from 0, so 124 and 2 stand for March 2024.
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 15;
  t.tm_hour = 10;
  t.tm_min = 30;
  t.tm_sec = 45;
  // -1 lets mktime work out whether daylight saving time applies.
  t.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(mktime(&t)) + std::chrono::milliseconds(123);
  // The expected text is 14 digits of date and time followed by nine nines, 23 characters; the
  // added 123 ms do not show in it.
  EXPECT_EQ(TimeFormatToNanosecondStr(when), "20240315103045999999999");
  EXPECT_EQ(FormatTimeToSecond(when), "2024-03-15 10:30:45");
  EXPECT_EQ(TimeFormatToNanosecondStr().size(), 23u);

  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the text that getenv returned; afterwards old only tells
  // whether TZ was set.
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string epoch = FormatTimeToSecond(std::chrono::system_clock::time_point{});
  // One millisecond before the epoch must round down to 23:59:59; rounding toward zero would give
  // 1970.
  const std::string before =
      FormatTimeToSecond(std::chrono::system_clock::time_point{} - std::chrono::milliseconds(1));
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // The zone is restored before the results are checked.
  tzset();
  EXPECT_EQ(epoch, "1970-01-01 00:00:00");
  EXPECT_EQ(epoch, Shell("TZ=UTC date -d @0 '+%F %T'"));
  EXPECT_EQ(before, "1969-12-31 23:59:59");
}

class Dirs : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; remove_all clears what
    // an earlier run with the same id left behind.
    root_ = testing::TempDir() + "/utils_dirs_" + std::to_string(getpid());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    std::ofstream(root_ + "/file") << "x";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(Dirs, PathExists) {
  EXPECT_EQ(PathExists(root_), true);
  EXPECT_EQ(PathExists(root_ + "/file"), true);
  EXPECT_EQ(PathExists(root_ + "/missing"), false);
  auto through = PathExists(root_ + "/file/x");  // not "does not exist": a real failure
  ASSERT_FALSE(through);
  EXPECT_NE(through.error().Text().find("Not a directory"), std::string::npos);
}

TEST_F(Dirs, CheckCreateDir) {
  const std::string abc = root_ + "/a/b/c";
  ASSERT_TRUE(CheckCreateDir(abc).ok());
  EXPECT_TRUE(std::filesystem::is_directory(abc));
  EXPECT_TRUE(CheckCreateDir(abc).ok());  // already there
  EXPECT_TRUE(CheckCreateDir(abc + "/").ok());

  // A regular file must be refused both as the directory itself and as a parent on the way to it.
  EXPECT_FALSE(CheckCreateDir(root_ + "/file").ok());
  EXPECT_FALSE(CheckCreateDir(root_ + "/file/sub").ok());
  EXPECT_FALSE(Mkdir(root_ + "/file").ok());
  EXPECT_TRUE(Mkdir(abc).ok());

  // A fixed umask makes the modes below predictable: 0777 without 022 is 0755, while 0700 is
  // unaffected.
  const mode_t old = umask(022);
  ASSERT_TRUE(CheckCreateDir(root_ + "/private/keys", 0700).ok());
  ASSERT_TRUE(Mkdir(root_ + "/open/x").ok());
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/private/keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The parent created on the way must carry the requested mode too, not just the last directory.
  ASSERT_EQ(stat((root_ + "/private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((root_ + "/open/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

}  // namespace
}  // namespace utils
