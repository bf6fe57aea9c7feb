/*
 * Drives the sink with a clock set by hand, writes real files in a temporary directory and checks
 * them by reading them back, unpacking archives with the gzip program. One test crosses midnight
 * in a running sink; the other opens sinks over files left from earlier days, first with
 * compression and then without. Archives are read after WaitCompressed, because another thread
 * makes them.
 */
#include "platform/log/daily_json_sink.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/testenv/testenv.h"

namespace platform::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // Lets mktime work out whether daylight saving time holds on that date, so the hour asked for is
  // the hour local time shows.
  t.tm_isdst = -1;
  return system_clock::from_time_t(mktime(&t));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Gunzip(const std::string& path) {
  std::string out = path + ".out";
  EXPECT_EQ(std::system(("gzip -t " + path).c_str()), 0) << path << " is not valid gzip";
  EXPECT_EQ(std::system(("gzip -dc " + path + " > " + out).c_str()), 0);
  return ReadFile(out);
}

// The function from Fn keeps a pointer to this object, so the clock must outlive the sink; the
// tests declare it first for that reason.
struct FakeClock {
  std::atomic<int64_t> secs;
  WallClock Fn() {
    return [this] { return system_clock::time_point(std::chrono::seconds(secs.load())); };
  }
  void Set(system_clock::time_point t) {
    secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }
};

TEST(DailyJsonSink, RotatesAtTheDayBoundaryIntoValidGzip) {
  std::string dir = testenv::TempDir("logrotate");
  FakeClock clock;
  clock.Set(LocalTime(2026, 3, 9, 23, 59, 58));
  auto sink = DailyJsonSink::Open(dir, "morvela", true, clock.Fn());
  ASSERT_TRUE(sink.has_value()) << sink.error().Text();
  spdlog::logger logger("t", *sink);
  logger.info("first {}", 1);
  logger.info("second");
  // Lines sit in the stdio buffer until a flush, and ReadFile opens the file separately.
  logger.flush();
  std::string dayOne = ReadFile(dir + "/morvela.log");
  ASSERT_NE(dayOne.find("first 1"), std::string::npos);

  clock.Set(LocalTime(2026, 3, 10, 0, 0, 1));
  // Moving the clock rotates nothing by itself; the first message with the new date does.
  logger.error("next day");
  logger.flush();
  (*sink)->WaitCompressed();

  EXPECT_FALSE(fs::exists(dir + "/morvela-2026-03-09.log")) << "replaced by its archive";
  EXPECT_EQ(Gunzip(dir + "/morvela-2026-03-09.log.gz"), dayOne);
  std::string current = ReadFile(dir + "/morvela.log");
  EXPECT_NE(current.find("next day"), std::string::npos);
  EXPECT_EQ(current.find("first"), std::string::npos);
  EXPECT_NE(current.find("\"level\":\"error\""), std::string::npos);
}

TEST(DailyJsonSink, OpeningTakesCareOfWhatAnEarlierRunLeft) {
  std::string dir = testenv::TempDir("logreopen");
  // A current file last written two days ago, and a rotated file never compressed.
  std::ofstream(dir + "/morvela.log") << "{\"msg\":\"old\"}\n";
  std::ofstream(dir + "/morvela-2026-03-01.log") << "{\"msg\":\"older\"}\n";
  auto old = LocalTime(2026, 3, 8, 12, 0, 0);
  timeval times[2] = {{system_clock::to_time_t(old), 0}, {system_clock::to_time_t(old), 0}};
  // Start takes a leftover file's day from its modification time, so the file has to be backdated
  // for it to count as old.
  ASSERT_EQ(utimes((dir + "/morvela.log").c_str(), times), 0);

  FakeClock clock;
  clock.Set(LocalTime(2026, 3, 10, 8, 0, 0));
  {
    // The enclosing block destroys the sink, and closing the file writes out "today", which is not
    // flushed explicitly.
    auto sink = DailyJsonSink::Open(dir, "morvela", true, clock.Fn());
    ASSERT_TRUE(sink.has_value()) << sink.error().Text();
    spdlog::logger logger("t", *sink);
    logger.info("today");
    (*sink)->WaitCompressed();
  }
  EXPECT_EQ(Gunzip(dir + "/morvela-2026-03-08.log.gz"), "{\"msg\":\"old\"}\n");
  EXPECT_EQ(Gunzip(dir + "/morvela-2026-03-01.log.gz"), "{\"msg\":\"older\"}\n");
  EXPECT_NE(ReadFile(dir + "/morvela.log").find("today"), std::string::npos);

  // Without compression the finished day stays a plain file.
  auto yesterday = system_clock::to_time_t(LocalTime(2026, 3, 10, 8, 0, 0));
  timeval written[2] = {{yesterday, 0}, {yesterday, 0}};
  // The line was written under the real system time, so the modification time is set to the fake
  // clock's day.
  ASSERT_EQ(utimes((dir + "/morvela.log").c_str(), written), 0);
  clock.Set(LocalTime(2026, 3, 11, 8, 0, 0));
  // Opening alone must rotate here: no message is logged through this sink.
  auto sink = DailyJsonSink::Open(dir, "morvela", false, clock.Fn());
  ASSERT_TRUE(sink.has_value());
  EXPECT_NE(ReadFile(dir + "/morvela-2026-03-10.log").find("today"), std::string::npos);
}

}  // namespace
}  // namespace platform::log
