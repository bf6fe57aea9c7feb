#include "quellnet/ntp/ntp.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "utils/fake_clock.h"

namespace quellnet::ntp {
namespace {

using namespace std::chrono_literals;
using platform::error::Fail;
using platform::error::Result;

// Fake time servers by name: each answers with an offset, fails, stays silent until the query is
// cancelled, or answers only once the test releases it. Shared, so queries that are no longer
// waited for may outlive the test's own objects.
struct Servers : std::enable_shared_from_this<Servers> {
  enum Kind { kAnswer, kFail, kSilent, kSlow };
  struct Server {
    Kind kind;
    std::chrono::nanoseconds offset{0};
  };
  std::mutex mu;
  std::condition_variable_any cv;
  std::map<std::string, Server> servers;
  std::map<std::string, int> requests;
  std::vector<std::string> order;
  bool released = false;

  QueryFunc Func() {
    auto self = shared_from_this();
    return [self](const std::string& host,
                  std::stop_token cancel) -> Result<std::chrono::nanoseconds> {
      std::unique_lock l(self->mu);
      ++self->requests[host];
      self->order.push_back(host);
      self->cv.notify_all();
      auto s = self->servers.at(host);
      switch (s.kind) {
        case kAnswer:
          return s.offset;
        case kFail:
          return Fail("no answer");
        case kSilent:
          self->cv.wait(l, cancel, [] { return false; });
          return Fail("cancelled");
        case kSlow:
          self->cv.wait(l, [&] { return self->released; });
          return s.offset;
      }
      return Fail("unreachable");
    };
  }
  void Release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
  int Requests(const std::string& h) {
    std::lock_guard l(mu);
    return requests[h];
  }
  int Total() {
    std::lock_guard l(mu);
    return static_cast<int>(order.size());
  }
  void AwaitRequest(const std::string& h) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return requests[h] > 0; });
  }
  void AwaitTotal(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return static_cast<int>(order.size()) >= n; });
  }
};

std::string Host(int port) { return "127.0.0.1:" + std::to_string(port); }

struct Fixture {
  utils::FakeClock clock;
  std::shared_ptr<Servers> servers = std::make_shared<Servers>();
  std::atomic<int64_t> offset{0};
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  std::unique_ptr<NetClock> ntp;

  ~Fixture() {
    ntp.reset();
    std::fclose(out);
    std::free(buf);
  }
  void Add(const std::string& host, Servers::Kind kind, std::chrono::nanoseconds off = 0ns) {
    servers->servers[host] = {kind, off};
  }
  NetClock& Make(std::vector<std::string> hosts) {
    Settings s;
    s.servers = std::move(hosts);
    s.clock = &clock;
    s.query = servers->Func();
    s.out = out;
    ntp = std::make_unique<NetClock>(std::move(s), &offset);
    return *ntp;
  }
  std::string Out() {
    std::fflush(out);
    return std::string(buf, len);
  }
};

constexpr const char* kBothLines =
    "start sync ntp time-------------------\nover sync ntp time-------------------\n";

TEST(NetClock, FirstAnswerWinsOverSlowAndSilentHosts) {
  Fixture f;
  f.Add(Host(1001), Servers::kSlow, 7s);
  f.Add(Host(1002), Servers::kSilent);
  f.Add(Host(1003), Servers::kFail);
  f.Add(Host(1004), Servers::kAnswer, 2s);
  auto& c = f.Make({Host(1001), Host(1002), Host(1003), Host(1004)});
  c.retrySyncNtpTime();
  EXPECT_EQ(f.offset.load(), int64_t{2'000'000'000});
  EXPECT_EQ(f.Out(), kBothLines);
  // One attempt only: no host was asked twice.
  for (int p : {1001, 1002, 1003, 1004}) f.servers->AwaitRequest(Host(p));
  for (int p : {1001, 1002, 1003, 1004}) EXPECT_EQ(f.servers->Requests(Host(p)), 1) << p;
  f.servers->Release();  // the slow answer comes too late and is dropped
  f.servers->AwaitTotal(4);
  EXPECT_EQ(f.offset.load(), int64_t{2'000'000'000});
}

TEST(NetClock, AtMostOneMoreHostAfterTheAnswer) {
  Fixture f;
  std::vector<std::string> hosts;
  for (int p = 2001; p <= 2009; ++p) f.Add(hosts.emplace_back(Host(p)), Servers::kSilent);
  f.Add(hosts.emplace_back(Host(2010)), Servers::kAnswer, -3s);
  for (int p = 2011; p <= 2020; ++p) f.Add(hosts.emplace_back(Host(p)), Servers::kAnswer, 9s);
  auto& c = f.Make(hosts);
  EXPECT_TRUE(c.asyncNtpTime());
  EXPECT_EQ(f.offset.load(), int64_t{-3'000'000'000});
  // Host 2011 already waited in the one-slot channel when the answer came; at most 2012 was
  // handed out after it, and nothing behind it.
  EXPECT_LE(f.servers->Requests(Host(2011)) + f.servers->Requests(Host(2012)), 2);
  for (int p = 2013; p <= 2020; ++p) EXPECT_EQ(f.servers->Requests(Host(p)), 0) << p;
  // Queries run on tasks of their own, which may still be starting.
  for (int p = 2001; p <= 2010; ++p) f.servers->AwaitRequest(Host(p));
  for (int p = 2001; p <= 2010; ++p) EXPECT_EQ(f.servers->Requests(Host(p)), 1) << p;
}

TEST(NetClock, FiveFailedAttemptsPrintBothLinesAndLeaveTheOffset) {
  Fixture f;
  f.Add(Host(3001), Servers::kFail);
  f.Add(Host(3002), Servers::kFail);
  auto& c = f.Make({Host(3001), Host(3002)});
  c.retrySyncNtpTime();
  EXPECT_EQ(f.offset.load(), 0);
  EXPECT_EQ(f.Out(), kBothLines);
  EXPECT_EQ(f.servers->Requests(Host(3001)), 5);
  EXPECT_EQ(f.servers->Requests(Host(3002)), 5);
}

TEST(NetClock, JumpMakesThePeriodicLoopMeasureAtOnceAndRestartsItsTicker) {
  Fixture f;
  f.Add(Host(4001), Servers::kFail);
  f.Add(Host(4002), Servers::kAnswer, 5ms);
  auto& c = f.Make({Host(4001), Host(4002)});
  std::jthread loop([&](std::stop_token st) { c.loopSyncNtpTime(st); });
  f.clock.AwaitWaits(1);
  f.clock.Advance(2h);
  c.chSystemTimeChange.Notify();
  f.servers->AwaitTotal(2);  // in list order, up to the first answer
  EXPECT_EQ(f.servers->order, (std::vector<std::string>{Host(4001), Host(4002)}));
  f.clock.AwaitWaits(2);
  EXPECT_EQ(f.offset.load(), int64_t{5'000'000});
  f.clock.Advance(1h);  // the old ticker would have fired here
  f.clock.Advance(1h);
  EXPECT_EQ(f.servers->Total(), 2);
  f.clock.Advance(1h);
  f.servers->AwaitTotal(4);
}

TEST(NetClock, WatchAbsorbsJumpsOfTheWallClock) {
  Fixture f;
  auto& c = f.Make({});
  f.offset = -1'500'000;
  std::jthread watch([&](std::stop_token st) { c.loopCheckSystemTime(st); });
  f.clock.AwaitWaits(1);

  // Set back 300 ms: the tick comes 300 ms "early" by the wall clock.
  f.clock.JumpWall(-300ms);
  f.clock.Advance(30s);
  f.clock.AwaitWaits(2);
  EXPECT_EQ(f.offset.load(), int64_t{299'000'000});
  EXPECT_TRUE(c.chSystemTimeChange.TryTake());

  // 199 ms is no jump: nothing changes, the tick is counted.
  f.clock.JumpWall(-199ms);
  f.clock.Advance(30s);
  f.clock.AwaitWaits(3);
  EXPECT_EQ(f.offset.load(), int64_t{299'000'000});
  EXPECT_FALSE(c.chSystemTimeChange.TryTake());

  // Two ticks after the last jump, the wall clock is 200 ms ahead of where it should be.
  f.clock.JumpWall(399ms);
  f.clock.Advance(30s);
  f.clock.AwaitWaits(4);
  EXPECT_EQ(f.offset.load(), int64_t{99'000'000});
  EXPECT_TRUE(c.chSystemTimeChange.TryTake());
}

TEST(NetClock, NowIsTheLocalTimeBeforeAnyMeasurement) {
  Fixture f;
  auto& c = f.Make({});
  EXPECT_EQ(c.Now(), f.clock.Now());
  f.offset = 2'000'000'000;
  EXPECT_EQ(c.Now(), f.clock.Now() + 2s);
  EXPECT_EQ(AbsorbDeviation(-1'500'000, 300), 299'000'000);
  EXPECT_EQ(AbsorbDeviation(1'999'999, -200), -199'000'000);
}

TEST(NetClock, SettingsFromTheEnvironment) {
  unsetenv("MORVELA_NTP_SERVERS");
  unsetenv("MORVELA_NTP_AUTOSTART");
  auto s = SettingsFromEnv();
  EXPECT_EQ(s.servers.size(), 57u);
  EXPECT_TRUE(s.autostart);
  setenv("MORVELA_NTP_SERVERS", "127.0.0.1:4123, localhost ,,[::1]:9", 1);
  setenv("MORVELA_NTP_AUTOSTART", "0", 1);
  s = SettingsFromEnv();
  EXPECT_EQ(s.servers, (std::vector<std::string>{"127.0.0.1:4123", "localhost", "[::1]:9"}));
  EXPECT_FALSE(s.autostart);
  // Kept off, the process's clock starts nothing.
  Start(s);
  EXPECT_EQ(ntpOffSetTime.load(), 0);
  setenv("MORVELA_NTP_AUTOSTART", "1", 1);
  EXPECT_TRUE(SettingsFromEnv().autostart);
}

}  // namespace
}  // namespace quellnet::ntp
