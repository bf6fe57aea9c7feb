/*
 * Runs the NTP client against a scripted UDP server on loopback and against chronyd. Responder
 * answers requests on its own thread with a well-formed reply from a shifted clock, and a test can
 * alter that reply or send it from another socket. Query runs on the test's thread and its offset,
 * stratum or error text is checked. The timestamp conversions and address splitting are tested
 * directly, without a socket.
 */
#include "platform/ntp/ntp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "platform/testenv/testenv.h"

namespace platform::ntp {
namespace {

using HostPort = std::pair<std::string, std::string>;

using namespace std::chrono_literals;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Store64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// The port is left at 0, so the kernel picks a free one and parallel runs do not collide; PortOf
// reads it back.
int BoundUdp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{0, 100000};  // lets the serving thread notice the end of the test
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// A time server on 127.0.0.1 whose clock runs `ahead` of ours. Each answer is a well-formed
// server reply, which `mutate` may spoil before it is sent; it then goes out from `from` (the
// serving socket unless another one is set).
class Responder {
 public:
  explicit Responder(std::chrono::nanoseconds ahead, std::function<void(uint8_t*)> mutate = {})
      : fd_(BoundUdp()), ahead_(ahead), mutate_(std::move(mutate)) {
    // Started in the body, when all members are initialised, because Serve uses them at once.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: Serve may be using the descriptors until the join returns. The join can
  // take about 100 ms, the receive timeout set in BoundUdp.
  ~Responder() {
    stop_ = true;
    thread_.join();
    close(fd_);
    if (other_ >= 0) close(other_);
  }
  int Port() const { return PortOf(fd_); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }
  void AnswerFromAnotherPort() { other_ = BoundUdp(); }
  int Requests() const { return requests_; }
  uint8_t FirstByteSeen() const { return first_; }

 private:
  void Serve() {
    while (!stop_) {
      uint8_t req[48];
      sockaddr_in peer{};
      socklen_t n = sizeof peer;
      // A receive timeout returns -1 and takes this path too, which brings the loop back to stop_.
      if (recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&peer), &n) != 48) continue;
      ++requests_;
      first_ = req[0];
      uint8_t resp[48] = {};
      // Leap 0, version 4, mode 4 (server), which makes 0x24.
      resp[0] = 0 << 6 | 4 << 3 | 4;
      resp[1] = 2;
      // The request's transmit timestamp becomes the reply's origin timestamp; Query refuses a
      // reply without this echo.
      std::memcpy(resp + 24, req + 40, 8);
      // One reading serves as both receive and transmit time, so the server's processing time is
      // zero in the round-trip formula.
      uint64_t now = UnixNanosToNtp(NowNanos() + ahead_.count());
      Store64(resp + 32, now);
      Store64(resp + 40, now);
      // Runs after the fields are filled in, so a case spoils one thing in an otherwise valid
      // reply.
      if (mutate_) mutate_(resp);
      sendto(other_ >= 0 ? other_ : fd_, resp, sizeof resp, 0, reinterpret_cast<sockaddr*>(&peer),
             n);
    }
  }

  int fd_;
  int other_ = -1;
  std::chrono::nanoseconds ahead_;
  std::function<void(uint8_t*)> mutate_;
  // These three are atomic because the test's thread and the serving thread both touch them.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<uint8_t> first_{0};
  std::thread thread_;
};

TEST(Ntp, TimestampsRoundTripAcrossEras) {
  // The last value is 2^32 - 2208988800 = 2085978496 seconds, the exact start of era 1, where the
  // 32-bit second count wraps to 0.
  for (int64_t ns : {int64_t{0}, int64_t{1710498645123456789}, int64_t{2085978496000000000}}) {
    EXPECT_NEAR(static_cast<double>(NtpToUnixNanos(UnixNanosToNtp(ns))), static_cast<double>(ns),
                1.0);
  }
  // 2036-02-07 06:28:16 UTC is second 0 of era 1.
  EXPECT_EQ(NtpToUnixNanos(uint64_t{1} << 32), ((int64_t{1} << 32) + 1 - 2208988800) * 1000000000);
}

TEST(Ntp, SplitHostPort) {
  EXPECT_EQ(*SplitHostPort("pool.example", "123"), HostPort("pool.example", "123"));
  EXPECT_EQ(*SplitHostPort("127.0.0.1:4123", "123"), HostPort("127.0.0.1", "4123"));
  EXPECT_EQ(*SplitHostPort("[::1]:9", "123"), HostPort("::1", "9"));
  EXPECT_EQ(*SplitHostPort("::1", "123"), HostPort("::1", "123"));
  EXPECT_FALSE(SplitHostPort("", "123"));
  EXPECT_FALSE(SplitHostPort("host:", "123"));
}

TEST(Ntp, AnswerTwoSecondsAheadGivesPlusTwoSeconds) {
  Responder r(2s);
  auto got = Query(r.Addr());
  ASSERT_TRUE(got) << got.error().Text();
  // The tolerance of 50 ms leaves room for scheduling delays, which enter the offset when the two
  // directions take unequal time.
  EXPECT_NEAR(got->ClockOffset.count() / 1e9, 2.0, 0.05);
  EXPECT_EQ(got->Stratum, 2);
  EXPECT_EQ(r.FirstByteSeen(), 0x23);  // leap 0, version 4, client mode
  // Through a name lookup as well.
  got = Query("localhost:" + std::to_string(r.Port()));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_NEAR(got->ClockOffset.count() / 1e9, 2.0, 0.05);
}

TEST(Ntp, EveryCheckOfTheAnswer) {
  struct Case {
    const char* name;
    std::function<void(uint8_t*)> mutate;
    bool ok;
  };
  // Valid neighbours stand beside the refused values, such as stratum 15 beside 16, to pin the
  // limits. The leap cases OR into the first byte so that version and mode stay valid.
  std::vector<Case> cases = {
      {"version 3", [](uint8_t* p) { p[0] = 3 << 3 | 4; }, true},
      {"mode 3", [](uint8_t* p) { p[0] = 4 << 3 | 3; }, false},
      {"mode 5", [](uint8_t* p) { p[0] = 4 << 3 | 5; }, false},
      {"version 2", [](uint8_t* p) { p[0] = 2 << 3 | 4; }, false},
      {"version 5", [](uint8_t* p) { p[0] = 5 << 3 | 4; }, false},
      {"origin", [](uint8_t* p) { p[31] ^= 1; }, false},
      {"kiss-o'-death",
       [](uint8_t* p) {
         p[1] = 0;
         std::memcpy(p + 12, "RATE", 4);
       },
       false},
      {"stratum 15", [](uint8_t* p) { p[1] = 15; }, true},
      {"stratum 16", [](uint8_t* p) { p[1] = 16; }, false},
      {"leap 3", [](uint8_t* p) { p[0] |= 3 << 6; }, false},
      {"leap 1", [](uint8_t* p) { p[0] |= 1 << 6; }, true},
      {"receive zero", [](uint8_t* p) { std::memset(p + 32, 0, 8); }, false},
      {"transmit zero", [](uint8_t* p) { std::memset(p + 40, 0, 8); }, false},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, so no reply from an earlier one can reach the next query.
    Responder r(0s, c.mutate);
    auto got = Query(r.Addr());
    EXPECT_EQ(got.has_value(), c.ok)
        << c.name << ": " << (got ? std::string("answer") : got.error().Text());
  }
  // The kiss code is named in the error.
  Responder kiss(0s, [](uint8_t* p) {
    p[1] = 0;
    std::memcpy(p + 12, "DENY", 4);
  });
  auto got = Query(kiss.Addr());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("DENY"), std::string::npos);
}

TEST(Ntp, AnswerFromAnotherPortDoesNotCount) {
  Responder r(0s);
  r.AnswerFromAnotherPort();
  Options o;
  // Kept short because the test has to sit out the whole timeout: the reply from the other port
  // never counts.
  o.timeout = 300ms;
  auto got = Query(r.Addr(), o);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("timeout"), std::string::npos) << got.error().Text();
  // Shows that the request did reach the server, so the timeout is not due to a lost query.
  EXPECT_EQ(r.Requests(), 1);
}

TEST(Ntp, CancelEndsTheWait) {
  int silent = BoundUdp();
  std::stop_source stop;
  Options o;
  // Far longer than the test may take, so an early return can be put down to the cancellation.
  o.timeout = 1h;
  o.cancel = stop.get_token();
  std::thread canceller([&] {
    uint8_t req[48];
    recv(silent, req, sizeof req, 0);  // the query is out: cancel it
    stop.request_stop();
  });
  auto got = Query("127.0.0.1:" + std::to_string(PortOf(silent)), o);
  // Joined before the close, since the thread receives on this descriptor.
  canceller.join();
  close(silent);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("cancelled"), std::string::npos) << got.error().Text();

  std::stop_source before;
  before.request_stop();
  o.cancel = before.get_token();
  // The token is already stopped, so Query returns before it looks the name up.
  EXPECT_FALSE(Query("unresolvable.invalid", o));
}

TEST(Ntp, LoopbackChronyd) {
  // scripts/services runs a chronyd on 127.0.0.1; its clock is this machine's.
  std::string servers = testenv::Get("MORVELA_NTP_SERVERS");
  // rfind with position 0 matches only at the start, so this is a prefix test.
  ASSERT_EQ(servers.rfind("127.0.0.1:", 0), 0u) << servers;
  auto got = Query(servers);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_LT(std::abs(got->ClockOffset.count()), 50'000'000);
  EXPECT_EQ(got->Stratum, 10);
}

TEST(Ntp, ChronydReportsTheSameOffset) {
  Responder r(2s);
  std::string dir = testenv::TempDir("ntp-chronyd");
  // An independent client measures the same Responder. With -Q chronyd prints the offset without
  // setting the clock, and -t 10 limits the run to ten seconds.
  std::string cmd = "chronyd -Q -t 10 -f /dev/null 'server 127.0.0.1 port " +
                    std::to_string(r.Port()) + " iburst maxsamples 1' 'pidfile " + dir +
                    "/q.pid' 'cmdport 0' >" + dir + "/out 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(dir + "/out");
  std::string out((std::istreambuf_iterator<char>(in)), {});
  std::smatch m;
  // Takes the signed number of seconds from chronyd's report; without that line the test stops and
  // shows the whole output.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("wrong by (-?[0-9.]+) seconds"))) << out;
  double theirs = std::stod(m[1]);
  auto ours = Query(r.Addr());
  ASSERT_TRUE(ours) << ours.error().Text();
  EXPECT_NEAR(theirs, 2.0, 0.05) << out;
  EXPECT_NEAR(ours->ClockOffset.count() / 1e9, theirs, 0.05);
}

}  // namespace
}  // namespace platform::ntp
