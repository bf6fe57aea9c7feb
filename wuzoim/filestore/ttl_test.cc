/*
 * Checks TTL parsing and header lookup against tables of texts, and the store's timer against a
 * callback that competes for a lock. In the tables INT64_MIN marks a TTL that must be refused, and
 * an empty optional a header that must not be found. The timer case waits by spinning on atomics
 * instead of sleeping, so a callback that is lost shows up as a test that does not end.
 */
#include "wuzoim/filestore/ttl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "wuzoim/filestore/timer.h"

namespace wuzoim::filestore {
namespace {

// The span borrows the text's bytes, so the text must outlive it.
std::span<const uint8_t> B(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Units are case-sensitive, so 1H is no duration, and parseInt64 then refuses the H; only never is
// matched in any case.
TEST(MessageTTL, Values) {
  struct {
    const char* in;
    int64_t want;  // INT64_MIN: invalid
  } cases[] = {{"60", 60},
               {"1m", 60},
               {"1.5s", 1},
               {"90m30s", 5430},
               {"never", -1},
               {"NEVER", -1},
               {"500ms", INT64_MIN},
               {"0", INT64_MIN},
               {"-5s", INT64_MIN},
               {"1H", INT64_MIN},
               {"00", 0},
               {"30 ", INT64_MIN},
               {"1h30m", 5400},
               {"2\xC2\xB5s", INT64_MIN},
               {"99999999999999999999", INT64_MIN},
               {"9223372036854775807", INT64_MAX},
               {"3000000000h", INT64_MIN}};
  for (auto c : cases) {
    auto r = parseMessageTTL(c.in);
    if (c.want == INT64_MIN) {
      EXPECT_FALSE(r.has_value()) << c.in;
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  EXPECT_EQ(ParseDuration("1.5h"), int64_t{5400} * 1'000'000'000);
  EXPECT_EQ(ParseDuration("-1.5s"), int64_t{-1'500'000'000});
  // A bare number must not pass as a duration: parseMessageTTL relies on this to read 60 as
  // seconds.
  EXPECT_EQ(ParseDuration("1"), std::nullopt);
  EXPECT_EQ(ParseDuration(""), std::nullopt);
}

// The X-Mlog-TTL row yields nothing because the search stops at the first occurrence, which does
// not begin a line.
TEST(MessageTTL, Headers) {
  struct {
    const char* hdr;
    std::optional<std::string> value;
  } cases[] = {
      {"MLOG/1.0\r\nMlog-TTL: 30\r\n\r\n", "30"},
      {"MLOG/1.0\r\nMlog-TTL:30\r\n\r\n", "30"},
      {"MLOG/1.0\r\nMlog-TTL:    30\r\n\r\n", "30"},
      {"MLOG/1.0\r\nMlog-TTL: 30 \r\n\r\n", "30 "},
      {"MLOG/1.0\r\nA: b\r\nMlog-TTL: 7", "7"},
      {"MLOG/1.0\r\nX-Mlog-TTL: 5\r\nMlog-TTL: 9\r\n\r\n", std::nullopt},
      {"Mlog-TTL: 5\r\n\r\n", std::nullopt},
      {"MLOG/1.0\r\nmlog-ttl: 5\r\n\r\n", std::nullopt},
      {"MLOG/1.0\r\nMlog-TTL 5\r\n\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(getHeader("Mlog-TTL", B(c.hdr)), c.value) << c.hdr;
  EXPECT_EQ(getMessageTTL(B("MLOG/1.0\r\nMlog-TTL: 1m\r\n\r\n")).value(), 60);
  EXPECT_EQ(getMessageTTL(B("MLOG/1.0\r\nMlog-TTL: \r\n\r\n")).value(), 0);
  EXPECT_EQ(getMessageTTL(B("MLOG/1.0\r\nOther: 1\r\n\r\n")).value(), 0);
  EXPECT_FALSE(getMessageTTL(B("MLOG/1.0\r\nMlog-TTL: soon\r\n\r\n")).has_value());
}

TEST(StoreTimer, StopWhileCallbackWaitsForStoppersLock) {
  std::mutex mu;
  std::atomic<bool> entered{false}, done{false};
  std::unique_lock held(mu);
  // entered is set before the callback asks for mu, and held keeps mu taken until Stop has
  // returned, so the callback cannot finish while Stop runs.
  auto t = AfterFunc(std::chrono::milliseconds(1), [&] {
    entered = true;
    std::lock_guard lk(mu);  // held by the stopping thread
    done = true;
  });
  while (!entered) std::this_thread::yield();
  t->Stop();  // must not wait for the callback
  held.unlock();
  while (!done) std::this_thread::yield();
  // Reset re-arms after firing; Stop disarms before firing.
  std::atomic<int> fired{0};
  auto u = AfterFunc(std::chrono::hours(1), [&] { fired++; });
  EXPECT_TRUE(u->Stop());
  EXPECT_FALSE(u->Stop());
  // Reset reports false because the timer was no longer armed, yet it arms it again, as the wait
  // for fired shows.
  EXPECT_FALSE(u->Reset(std::chrono::milliseconds(1)));
  while (fired == 0) std::this_thread::yield();
  EXPECT_FALSE(u->Reset(std::chrono::milliseconds(1)));
  while (fired == 1) std::this_thread::yield();
}

}  // namespace
}  // namespace wuzoim::filestore
