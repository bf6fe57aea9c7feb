/*
 * Tests the logger through two outlets: a capturing writer with a fixed clock, which allows exact
 * comparison of lines, and the real standard-error writer. Lines are parsed back as ordered JSON
 * to check the order of fields as well as their values. The later tests change the process-wide
 * logger, and nothing sets it back.
 */
#include "platform/log/console_logger.h"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace platform::log {
namespace {

using nlohmann::ordered_json;

// A fixed local time, 2024-03-15 10:30:45.123.
std::chrono::system_clock::time_point FixedTime() {
  // Years count from 1900 and months from 0, so 124 and 2 mean March 2024.
  tm t{};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 15;
  t.tm_hour = 10;
  t.tm_min = 30;
  t.tm_sec = 45;
  // Lets mktime work out daylight saving itself. It reads the fields as local time and the logger
  // prints local time, so the expected text does not depend on the time zone.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&t)) + std::chrono::milliseconds(123);
}

// The writer's lambda holds this object's address, so a Captured must stay where it was built; its
// mutex already rules out copying and moving.
struct Captured {
  std::mutex mu;
  std::vector<std::string> writes;
  ConsoleLogger logger{[this](std::string_view b) {
                         std::lock_guard lock(mu);
                         writes.emplace_back(b);
                       },
                       FixedTime};
};

// Relies on ordered_json keeping keys in the order they were parsed; the plain json type would
// sort them.
std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(ConsoleLogger, EntryLayout) {
  Captured c;
  c.logger.Error().Str("ERR", R"({"c":5,"m":""})").Send();
  // Records the line of the Error call directly above, which the caller field must show; keep the
  // two adjacent.
  const int line = __LINE__ - 1;
  // The largest 64-bit unsigned value shows that Uint does not pass through a signed type.
  c.logger.Info().Int("n", -3).Uint("u", 18446744073709551615u).Bool("b", true).Msg("done <ok>");
  // The second Err takes a success and must add no second "e" key.
  c.logger.Warn().Err(error::Error::New("bad\nthing")).Err({}).Msgf("{}-{}", 1, 2);
  ASSERT_EQ(c.writes.size(), 3u);

  // Doubled braces are fmt's escape for single ones. The quotes inside the value must come out
  // escaped, and the empty message must leave out "m".
  EXPECT_EQ(c.writes[0],
            fmt::format(R"({{"l":"error","ERR":"{{\"c\":5,\"m\":\"\"}}",)"
                        R"("t":"2024-03-15 10:30:45.123","c":"console_logger_test.cc:{}"}})"
                        "\n",
                        line));
  auto j = ordered_json::parse(c.writes[1]);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"l", "n", "u", "b", "t", "c", "m"}));
  EXPECT_EQ(j["l"], "info");
  EXPECT_EQ(j["u"].get<uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(j["m"], "done <ok>");
  j = ordered_json::parse(c.writes[2]);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"l", "e", "t", "c", "m"}));
  EXPECT_EQ(j["e"], "bad\nthing");
  EXPECT_EQ(j["m"], "1-2");
}

TEST(ConsoleLogger, LevelsAndUnfinishedEntries) {
  Captured c;
  {
    auto dropped = c.logger.Info();
    dropped.Str("k", "v");
  }
  auto moved = c.logger.Debug();
  moved.Str("k", "v");
  auto into = std::move(moved);
  // Moving took the logger pointer away, so this writes nothing and only the entry in into counts.
  moved.Msg("never");  // the moved-from entry is finished
  into.Send();
  c.logger.Trace().Send();
  c.logger.Fatal().Send();
  c.logger.Panic().Send();
  c.logger.At(Level::kWarn).Send();
  // Six entries were started and one was dropped unfinished, which leaves five writes.
  ASSERT_EQ(c.writes.size(), 5u);
  const char* want[] = {"debug", "trace", "fatal", "panic", "warn"};
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(ordered_json::parse(c.writes[i])["l"], want[i]);
}

TEST(ConsoleLogger, DiscardsUntilBuilt) {
  ConsoleLogger none{ConsoleLogger::Writer{}};
  none.Error().Str("k", "v").Msg("x");  // must not crash
  testing::internal::CaptureStderr();
  // Holds only while LogBuildDefaultConsole has not yet run in this process, so this test must
  // come before others that call it.
  LogZero().Info().Msg("before");
  LogBuildDefaultConsole();
  LogZero().Info().Str("k", "v").Msg("after");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("before"), std::string::npos);
  // Parsing the whole capture as one document also proves that just one entry was written.
  auto j = ordered_json::parse(out);
  EXPECT_EQ(j["m"], "after");
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"l", "k", "t", "c", "m"}));
}

TEST(ConsoleLogger, ConcurrentEntriesStayWhole) {
  // Through the real standard-error writer: every line must parse on its own.
  LogBuildDefaultConsole();
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  // Eight threads write 200 entries each, and the 300-byte padding makes a split or mixed line
  // likely to show.
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; i++) {
        LogZero().Info().Int("thread", t).Int("i", i).Str("pad", std::string(300, 'x')).Send();
      }
    });
  }
  // All writers must be done before the capture is read, or lines would be missing from the count.
  for (auto& th : threads) th.join();
  std::string out = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    // Text without a closing newline means a cut-off line; the assertion also keeps the arithmetic
    // below off npos.
    ASSERT_NE(nl, std::string::npos);
    auto j = ordered_json::parse(out.substr(pos, nl - pos));
    EXPECT_EQ(j["pad"].get<std::string>().size(), 300u);
    lines++;
    pos = nl + 1;
  }
  // 1600 lines: none lost and none merged.
  EXPECT_EQ(lines, 8u * 200u);
}

}  // namespace
}  // namespace platform::log
