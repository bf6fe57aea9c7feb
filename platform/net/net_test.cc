/*
 * Runs the blocking calls over real loopback connections, with a fresh connected pair for each
 * scenario. Calls expected to block run in std::async, so the test thread can read from, close or
 * time the other side. Functions that return a bare Error are checked with EXPECT_FALSE, since a
 * set Error tests as true.
 */
#include "platform/net/net.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace platform::net {
namespace {

using namespace std::chrono_literals;

// Port 0 gives each pair its own free port. Dialling before accepting works on one thread because
// the system completes the handshake from the listen queue. The constructor uses EXPECT, as the
// ASSERT macros return from the function and cannot stand in a constructor.
struct Pair {
  std::unique_ptr<Listener> lis;
  std::unique_ptr<Conn> dialled, accepted;
  Pair() {
    auto l = Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    lis = std::move(*l);
    EXPECT_NE(lis->Port(), 0);
    auto d = Dial("127.0.0.1", lis->Port(), 3s);
    EXPECT_TRUE(d.has_value()) << d.error().Text();
    dialled = std::move(*d);
    auto a = lis->Accept();
    EXPECT_TRUE(a.has_value()) << a.error().Text();
    accepted = std::move(*a);
  }
};

// A view into s, valid only while s is neither resized nor destroyed.
std::span<uint8_t> Bytes(std::string& s) {
  return {reinterpret_cast<uint8_t*>(s.data()), s.size()};
}

TEST(Net, ExchangeAndAddresses) {
  Pair p;
  EXPECT_EQ(p.dialled->RemoteAddr(), "127.0.0.1:" + std::to_string(p.lis->Port()));
  EXPECT_EQ(p.accepted->RemoteAddr(), p.dialled->LocalAddr());
  EXPECT_EQ(p.lis->Addr(), "127.0.0.1:" + std::to_string(p.lis->Port()));
  // More than a socket buffer holds, so the writer waits for the reader.
  std::string big(8 << 20, 'x');
  // One odd byte among equal ones makes shifted or reordered data show up in the final comparison.
  big[12345] = 'y';
  auto writer = std::async(std::launch::async, [&] { return p.dialled->WriteAll(big); });
  std::string got(big.size(), '\0');
  EXPECT_FALSE(p.accepted->ReadExact(Bytes(got)));
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(got, big);
}

TEST(Net, EndsAsValues) {
  {
    Pair p;
    ASSERT_FALSE(p.dialled->WriteAll("abc"));
    p.dialled->Close();
    std::string four(4, '\0');
    // Three of the four bytes arrive before the end, so the stream ended part-way; the next read
    // gets none and sees a plain end.
    EXPECT_EQ(p.accepted->ReadExact(Bytes(four)), ErrUnexpectedEnd);
    EXPECT_EQ(p.accepted->ReadExact(Bytes(four)), ErrEndOfStream);
    EXPECT_EQ(p.dialled->WriteAll("x"), ErrClosed);
  }
  {
    Pair p;
    p.dialled->CloseWrite();
    std::string one(1, '\0');
    EXPECT_EQ(p.accepted->ReadExact(Bytes(one)), ErrEndOfStream);
    // The half that was not shut down still carries data back to the dialling side.
    ASSERT_FALSE(p.accepted->WriteAll("k"));
    EXPECT_FALSE(p.dialled->ReadExact(Bytes(one)));
    EXPECT_EQ(one, "k");
  }
  {
    Pair p;
    p.accepted->SetDeadline(Clock::now() + 30ms);
    std::string one(1, '\0');
    EXPECT_EQ(p.accepted->ReadExact(Bytes(one)), ErrTimeout);
    p.accepted->SetDeadline(std::nullopt);
    // A timeout leaves the connection usable: once the deadline is cleared, the same read
    // succeeds.
    ASSERT_FALSE(p.dialled->WriteAll("z"));
    EXPECT_FALSE(p.accepted->ReadExact(Bytes(one)));
    EXPECT_EQ(one, "z");
  }
}

TEST(Net, WriteNowTakesWhatFitsAndNeverWaits) {
  Pair p;
  // Nobody reads: the socket fills, a write then takes part of its bytes or none.
  const std::string chunk(256 << 10, 'w');
  size_t sent = 0;
  bool full = false;
  // The bound of 1000 chunks, 250 MiB, ends the test if the socket never fills.
  for (int i = 0; i < 1000 && !full; i++) {
    auto n = p.dialled->WriteNow(chunk);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    sent += *n;
    full = *n < chunk.size();
  }
  ASSERT_TRUE(full);
  // Exactly the reported number of bytes must arrive, which checks the count of the partial last
  // write too.
  std::string got(sent, '\0');
  EXPECT_FALSE(p.accepted->ReadExact(Bytes(got)));
  EXPECT_EQ(got, std::string(sent, 'w'));
  p.dialled->Close();
  EXPECT_EQ(p.dialled->WriteNow("x").error(), ErrClosed);
}

TEST(Net, WriteDeadlineEndsOnlyThatWrite) {
  Pair p;
  // Nobody reads: a write with a deadline ends there; one with a later deadline takes more.
  const std::string chunk(1 << 20, 'w');
  platform::error::Error err;
  // Each write gets a new 50 ms deadline; the loop stops at the first one that finds the socket
  // full for that long.
  for (int i = 0; i < 1000 && !err; i++) err = p.dialled->WriteAll(chunk, Clock::now() + 50ms);
  EXPECT_EQ(err, ErrTimeout);
  auto late = std::async(std::launch::async,
                         [&] { return p.dialled->WriteAll(chunk, Clock::now() + 10s); });
  // Still waiting after 100 ms, so the earlier 50 ms deadline did not stick to the connection.
  // Close then ends the wait well before the 10 s are up.
  EXPECT_EQ(late.wait_for(100ms), std::future_status::timeout);
  p.dialled->Close();
  EXPECT_EQ(late.get(), ErrClosed);
}

TEST(Net, CloseWakesBlockedCalls) {
  Pair p;
  auto reader = std::async(std::launch::async, [&] {
    std::string one(1, '\0');
    return p.accepted->ReadExact(Bytes(one));
  });
  // A timeout here shows that the reader has not returned yet, so Close has a pending call to end.
  EXPECT_EQ(reader.wait_for(20ms), std::future_status::timeout);
  p.accepted->Close();
  EXPECT_EQ(reader.get(), ErrClosed);

  auto accepter = std::async(std::launch::async, [&] { return p.lis->Accept(); });
  EXPECT_EQ(accepter.wait_for(20ms), std::future_status::timeout);
  p.lis->Close();
  auto a = accepter.get();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), ErrClosed);
  // This call finds the flag at entry, unlike the one above, which was started before Close.
  EXPECT_EQ(p.lis->Accept().error(), ErrClosed);
  // Nothing listens there any more.
  auto d = Dial("127.0.0.1", p.lis->Port(), 3s);
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().Text().find("connection refused"), std::string::npos) << d.error().Text();
}

TEST(Net, AcceptDeadlineAndBadAddresses) {
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.has_value());
  // The deadline has already passed: Accept tries once, finds no connection queued and gives up
  // without sleeping.
  auto a = (*l)->Accept(Clock::now());
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), ErrTimeout);
  EXPECT_FALSE(Listener::Listen("not-an-ip", 0).has_value());
  EXPECT_FALSE(Dial("::1", 1, 1s).has_value());
  // The first listener still holds the port, and address reuse does not let a second one listen
  // beside it.
  auto taken = Listener::Listen("127.0.0.1", (*l)->Port());
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().Text().find("listen tcp4 127.0.0.1:"), std::string::npos);
}

TEST(Net, SplitHostPort) {
  auto ok = SplitHostPort("127.0.0.1:8080");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->first, "127.0.0.1");
  EXPECT_EQ(ok->second, 8080);
  // In order: no colon, an empty port, a non-digit, a value above 65535 and more than five digits.
  for (const char* bad : {"127.0.0.1", "h:", "h:x1", "h:70000", "h:123456"}) {
    EXPECT_FALSE(SplitHostPort(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace platform::net
