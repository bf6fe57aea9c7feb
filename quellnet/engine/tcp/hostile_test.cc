// Raw peers that misbehave: each ends its own connection, and nothing else.

#include <gtest/gtest.h>

#include <thread>

#include "quellnet/engine/tcp/testbed.h"

namespace quellnet::engine::tcp {
namespace {

using namespace testbed;
using platform::error::Error;

// Short enough that peers which stall or fall silent are cut quickly.
Settings QuickHandshake() {
  Settings s = Scaled();
  s.handshakeTimeout = std::chrono::milliseconds(300);
  return s;
}

// TCP may report a reset instead of an end when the other side closes with unread bytes, so either
// counts as a proper close.
bool NormalEnd(const Error& e) { return e == ErrEndOfStream || e == ErrResetByPeer; }

// Each case stops in the area step, so the authenticator is never called and no session is filed.
// Only the unknown area and the time-out leave a warning; a peer that closes between the two
// pieces of the name ends quietly.
TEST(TcpHostile, HandshakeBytes) {
  Node b{2, true, QuickHandshake()};
  const std::string warning = "Accept connection error:";
  const std::string engineName = " engineName:" + b.e->name();
  struct Case {
    const char* what;
    std::string send;
    bool closeAfter;
    std::string answer;
    std::string warned;  // the error text of the one warning, or "" for none
  };
  const Case cases[] = {
      {"name of no area", std::string(32, 'Z'), false, "\x02", "netid different"},
      {"31 bytes and silence", std::string(31, 'A'), false, "", "i/o timeout"},
      {"4 bytes and a close", std::string(4, 'A'), true, "", ""},
      {"nothing and a close", "", true, "", ""},
  };
  for (const auto& c : cases) {
    // Lines accumulate over the cases, so each is judged by the difference from its own starting
    // count.
    const int before = Lines(warning);
    const int named = c.warned.empty() ? 0 : Lines(warning + c.warned + engineName);
    Raw peer = Raw::To(b.port);
    ASSERT_FALSE(peer.Send(c.send)) << c.what;
    // Closes only the sending half, so the peer can still read the answer and the end.
    if (c.closeAfter) peer.s->conn().CloseWrite();
    auto [got, end] = peer.ReadToEnd();
    EXPECT_EQ(got, c.answer) << c.what;
    EXPECT_EQ(end, ErrEndOfStream) << c.what;
    // The line is written before the connection closes.
    EXPECT_EQ(Lines(warning), before + (c.warned.empty() ? 0 : 1)) << c.what;
    if (!c.warned.empty()) {
      EXPECT_EQ(Lines(warning + c.warned + engineName), named + 1) << c.what;
    }
  }
  EXPECT_EQ(b.e->GetSessionCnt(kArea), 0);
  EXPECT_EQ(b.auth->RecvCalls(), 0);
}

// The area is accepted, as the answer byte shows, and the authenticator then hangs. The deadline
// set for the whole handshake must reach into its part and close the connection.
TEST(TcpHostile, StalledAuthenticatorIsCutAtTheDeadline) {
  Node b{2, true, QuickHandshake()};
  b.auth->SetRecv(Behaviour::Stall);
  Raw peer = Raw::To(b.port);
  ASSERT_FALSE(peer.Send(kArea));
  auto [got, end] = peer.ReadToEnd();
  EXPECT_EQ(got, "\x01");
  EXPECT_EQ(end, ErrEndOfStream);
  EXPECT_EQ(b.auth->RecvCalls(), 1);
}

// Connections that open and go silent, in numbers: each is cut at the handshake time-out, and
// none of them costs a thread while it waits.
TEST(TcpHostile, SilentConnectionsStartNoThread) {
  constexpr int kPeers = 32;
  Node b{2, true, QuickHandshake()};
  // Taken once the node is up, so its own start does not count against the peers.
  const uint64_t started = b.e->tasks().Started();
  const std::string cut = "Accept connection error:i/o timeout";
  const int before = Lines(cut);
  std::vector<Raw> peers;
  for (int i = 0; i < kPeers; i++) {
    peers.push_back(Raw::To(b.port));
    // One byte short of a full name, which keeps each connection waiting in the area step on the
    // loop.
    ASSERT_FALSE(peers.back().Send(std::string(31, 'A')));
  }
  for (auto& peer : peers) {
    auto [got, end] = peer.ReadToEnd();
    EXPECT_EQ(got, "");
    EXPECT_EQ(end, ErrEndOfStream);
  }
  EXPECT_EQ(Lines(cut), before + kPeers);
  EXPECT_EQ(b.e->tasks().Started(), started);
  EXPECT_EQ(b.e->pool().Threads(), 0u);
}

// Each bad peer completes the handshake first, so the fault hits a filed session while another
// session carries steady traffic beside it.
TEST(TcpHostile, BadFramesEndOnlyTheirSession) {
  Node a{1}, b{2};
  std::atomic<int> echoes{0};
  b.e->RegisterMsg(kArea, 7, [](Controller&, Packet p) {
    (void)p.Session->Send(8, p.Data, std::nullopt, std::chrono::seconds(0));
  });
  a.e->RegisterMsg(kArea, 8, [&](Controller&, Packet) { echoes++; });
  auto good = Dialled(a.Dial(b));
  ASSERT_TRUE(good);
  ASSERT_TRUE(Eventually([&] { return b.e->GetSessionCnt(kArea) == 1; }));

  // The good session exchanges packets the whole time, one in flight.
  std::atomic<bool> stop{false};
  // The traffic thread only counts its failures; the test checks the total after the join.
  std::atomic<int> failures{0};
  std::thread traffic([&] {
    int sent = 0;
    while (!stop) {
      if (good->Send(7, "ping", std::nullopt, std::chrono::seconds(0))) failures++;
      sent++;
      if (!Eventually([&] { return echoes >= sent; })) failures++;
    }
  });

  struct Case {
    const char* what;
    std::string bytes;
    std::string line;
  };
  // The length is passed explicitly because the literal holds zero bytes; without it the string
  // would end after the first byte.
  std::string tooBig = std::string("\x01\0\0\x40\0\0\0\0", 8);  // 2^30 + 1
  // The length 2 matches the two bytes that follow, so the frame arrives whole and only decoding
  // fails: the tag 0x0f has wire type 7, which protobuf does not define.
  std::string undecodable = std::string("\x02\0\0\0\0\0\0\0\x0f\x00", 10);
  const Case cases[] = {
      {"L = 2^30 + 1", tooBig, "network error ServerConn packet size too big"},
      {"undecodable record", undecodable, "recv packet proto unmarshal error:"},
      {"3 of 8 length bytes", std::string("\x05\0\0", 3),
       "network error ServerConn unexpected EOF"},
  };
  // Starts clear of nodes 1 and 2 and grows with each case, so every bad peer has an identity of
  // its own.
  uint8_t id = 10;
  for (const auto& c : cases) {
    const int before = Lines(c.line);
    const int echoed = echoes;
    Raw peer = Raw::To(b.port);
    peer.Handshake(kArea, ID(id), "m" + std::to_string(id));
    // Without this wait, the later check that the session is gone could pass before it was ever
    // filed.
    ASSERT_TRUE(Eventually([&] { return b.e->GetSession(kArea, ID(id)).second; })) << c.what;
    ASSERT_FALSE(peer.Send(c.bytes)) << c.what;
    peer.s->conn().CloseWrite();
    auto [got, end] = peer.ReadToEnd();
    EXPECT_TRUE(NormalEnd(end)) << c.what << ": " << end.Text();
    EXPECT_TRUE(Eventually([&] { return !b.e->GetSession(kArea, ID(id)).second; })) << c.what;
    EXPECT_EQ(Lines(c.line), before + 1) << c.what;
    // At least one echo must arrive after the count taken at the start of the case, which shows
    // that the good session kept moving.
    EXPECT_TRUE(Eventually([&] { return echoes > echoed; })) << c.what;
    id++;
  }
  stop = true;
  traffic.join();
  EXPECT_EQ(failures, 0);
  // What remains is the good session alone, still filed on both sides.
  EXPECT_EQ(b.e->GetSessionCnt(kArea), 1);
  EXPECT_TRUE(a.e->CheckInSessionByIndex(*good));
}

}  // namespace
}  // namespace quellnet::engine::tcp
