// The engine's QUIC listener alone: its lifecycle across suspension and Destroy, the idle
// time-out of a vanished peer, peers that misbehave on the stream or open none, and the
// certificate each listener makes.

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/net/loop.h"
#include "platform/quic/relay.h"
#include "quellnet/engine/quic/testbed.h"

namespace quellnet::engine::quic {
namespace {

using namespace testbed;
using platform::error::Is;
namespace pq = platform::quic;

// A raw QUIC peer that can end its direction of the stream.
struct RawQuic {
  std::shared_ptr<pq::Conn> c;
  std::shared_ptr<pq::Stream> s;
  Raw raw;
  static RawQuic To(uint16_t port) {
    auto c = pq::Dial(kLocal, port, RawQuicConfig(), pq::Clock::now() + std::chrono::seconds(3));
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    auto s = *(*c)->OpenStream();
    return RawQuic{*c, s, Raw{std::make_shared<QuicStream>(*c, s)}};
  }
};

Settings QuickHandshake() {
  Settings s = QuicScaled();
  s.handshakeTimeout = std::chrono::milliseconds(300);
  return s;
}

bool ClosedWithZero(const pq::Conn& c) {
  auto info = c.Closed();
  return info && info->remote && info->application && info->code == 0 && info->reason.empty();
}

TEST(QuicListener, SuspendRecoveryDestroy) {
  ASSERT_TRUE(Eventually([] { return AcceptLoopsRunning() == 0; }));
  Node a(kQuic, 1, false), b(kQuic, 2);
  EXPECT_TRUE(Eventually([] { return AcceptLoopsRunning() == 1; }));
  ASSERT_TRUE(Dialled(a.Dial(b)));

  // Suspended: the next connection is closed with code 0 and the loop ends.
  b.e->Suspend();
  // The close may even overtake the end of the dialler's handshake.
  auto late = pq::Dial(kLocal, b.port, RawQuicConfig(), pq::Clock::now() + std::chrono::seconds(3));
  if (late) {
    EXPECT_TRUE(Eventually([&] { return ClosedWithZero(**late); }));
  } else {
    EXPECT_EQ(late.error().Text(), "Application error 0x0 (remote)");
  }
  EXPECT_TRUE(Eventually([] { return AcceptLoopsRunning() == 0; }));
  // Recovery restarts the TCP loop only: this one stays ended, and nobody admits a peer.
  b.e->Recovery();
  EXPECT_EQ(AcceptLoopsRunning(), 0);
  RawQuic unanswered = RawQuic::To(b.port);
  ASSERT_FALSE(unanswered.raw.Send(kArea));
  uint8_t answer;
  unanswered.s->SetDeadline(pq::Clock::now() + std::chrono::milliseconds(200));
  EXPECT_EQ(unanswered.s->ReadExact({&answer, 1}), pq::ErrTimeout);
  EXPECT_EQ(b.e->GetSessionCnt(kArea), 1);

  // Destroy of the last area closes the listener: no handshake completes any more.
  b.e->Destroy(kArea);
  EXPECT_EQ(b.e->GetSessionCnt(kArea), 0);
  EXPECT_FALSE(
      pq::Dial(kLocal, b.port, RawQuicConfig(), pq::Clock::now() + std::chrono::milliseconds(300))
          .has_value());
}

TEST(QuicEngines, IdleTimeOutEndsASessionWhosePeerVanished) {
  Settings s = QuicScaled();
  s.quicIdleTimeout = std::chrono::milliseconds(300);
  s.quicKeepAlive = std::chrono::milliseconds(60);
  Node a(kQuic, 1, false, s), b(kQuic, 2, true, s);
  pq::testing::Relay relay(b.port);
  ASSERT_TRUE(Dialled(AddClientQuicConn(*a.e, kArea, kLocal, relay.Port(), false, "kad")));
  ASSERT_TRUE(Eventually([&] { return b.e->GetSessionCnt(kArea) == 1; }));
  const std::string line = "network error ServerConn timeout: no recent network activity";
  const int before = Lines(line);
  relay.Cut();
  // The accepting side keeps no timer of its own: the connection's idle time ends it.
  EXPECT_TRUE(Eventually([&] { return b.e->GetSessionCnt(kArea) == 0; }));
  EXPECT_TRUE(Eventually([&] { return Lines(line) == before + 1; }));
  EXPECT_TRUE(Eventually([&] { return a.e->GetSessionCnt(kArea) == 0; }));
}

TEST(QuicHostile, HandshakeBytes) {
  Node b(kQuic, 2, true, QuickHandshake());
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
      {"4 bytes and an end", std::string(4, 'A'), true, "", ""},
  };
  for (const auto& c : cases) {
    const int before = Lines(warning);
    const int named = c.warned.empty() ? 0 : Lines(warning + c.warned + engineName);
    RawQuic peer = RawQuic::To(b.port);
    ASSERT_FALSE(peer.raw.Send(c.send)) << c.what;
    if (c.closeAfter) {
      ASSERT_FALSE(peer.s->CloseWrite());
    }
    auto [got, end] = peer.raw.ReadToEnd();
    EXPECT_EQ(got, c.answer) << c.what;
    EXPECT_TRUE(ClosedWithZero(*peer.c)) << c.what << ": " << end.Text();
    EXPECT_EQ(Lines(warning), before + (c.warned.empty() ? 0 : 1)) << c.what;
    if (!c.warned.empty()) {
      EXPECT_EQ(Lines(warning + c.warned + engineName), named + 1) << c.what;
    }
  }
  EXPECT_EQ(b.e->GetSessionCnt(kArea), 0);
  EXPECT_EQ(b.auth->RecvCalls(), 0);
}

// In numbers, and none of them holds a thread of the pool while the engine waits for its
// stream: the wait is on the engine's loop. The peers run on a loop of the test's own.
TEST(QuicHostile, PeersThatOpenNoStreamAreClosedAtTheDeadlineAndHoldNoThread) {
  constexpr int kPeers = 16;
  Node b(kQuic, 2, true, QuickHandshake());
  const std::string line = "conn.AcceptStream err:i/o timeout";
  const int before = Lines(line);
  platform::net::Loops peerLoop(1);
  pq::Config cfg = RawQuicConfig();
  cfg.loop = peerLoop.Next();
  std::vector<std::shared_ptr<pq::Conn>> peers;
  for (int i = 0; i < kPeers; i++) {
    peers.push_back(*pq::Dial(kLocal, b.port, cfg, pq::Clock::now() + std::chrono::seconds(3)));
  }
  for (auto& c : peers) EXPECT_TRUE(Eventually([&] { return ClosedWithZero(*c); }));
  EXPECT_EQ(Lines(line), before + kPeers);
  EXPECT_EQ(b.e->pool().Threads(), 0u);
}

// Connections that send part of the area name and go silent, in numbers: each is cut at the
// handshake deadline, and their admissions wait on the pool, starting no task of their own.
TEST(QuicHostile, SilentConnectionsStartNoTask) {
  constexpr int kPeers = 16;
  Node b(kQuic, 2, true, QuickHandshake());
  const uint64_t started = b.e->tasks().Started();
  const std::string cut = "Accept connection error:i/o timeout";
  const int before = Lines(cut);
  std::vector<RawQuic> peers;
  for (int i = 0; i < kPeers; i++) {
    peers.push_back(RawQuic::To(b.port));
    ASSERT_FALSE(peers.back().raw.Send(std::string(31, 'A')));
  }
  for (auto& peer : peers) {
    auto [got, end] = peer.raw.ReadToEnd();
    EXPECT_EQ(got, "");
    EXPECT_TRUE(ClosedWithZero(*peer.c)) << end.Text();
  }
  EXPECT_EQ(Lines(cut), before + kPeers);
  EXPECT_EQ(b.e->tasks().Started(), started);
}

TEST(QuicHostile, BadFramesEndOnlyTheirSession) {
  Node a(kQuic, 1), b(kQuic, 2);
  std::atomic<int> echoes{0};
  b.e->RegisterMsg(kArea, 7, [](Controller&, Packet p) {
    (void)p.Session->Send(8, p.Data, std::nullopt, std::chrono::seconds(0));
  });
  a.e->RegisterMsg(kArea, 8, [&](Controller&, Packet) { echoes++; });
  auto good = Dialled(a.Dial(b));
  ASSERT_TRUE(good);
  struct Case {
    const char* what;
    std::string bytes;
    std::string line;
  };
  const Case cases[] = {
      {"L = 2^30 + 1", std::string("\x01\0\0\x40\0\0\0\0", 8),
       "network error ServerConn packet size too big"},
      {"undecodable record", std::string("\x02\0\0\0\0\0\0\0\x0f\x00", 10),
       "recv packet proto unmarshal error:"},
  };
  uint8_t id = 10;
  for (const auto& c : cases) {
    const int before = Lines(c.line);
    RawQuic peer = RawQuic::To(b.port);
    peer.raw.Handshake(kArea, ID(id), "m" + std::to_string(id));
    ASSERT_TRUE(Eventually([&] { return b.e->GetSession(kArea, ID(id)).second; })) << c.what;
    ASSERT_FALSE(peer.raw.Send(c.bytes)) << c.what;
    auto [got, end] = peer.raw.ReadToEnd();
    EXPECT_TRUE(ClosedWithZero(*peer.c)) << c.what << ": " << end.Text();
    EXPECT_TRUE(Eventually([&] { return !b.e->GetSession(kArea, ID(id)).second; })) << c.what;
    EXPECT_EQ(Lines(c.line), before + 1) << c.what;
    const int echoed = echoes;
    EXPECT_FALSE(good->Send(7, "ping", std::nullopt, std::chrono::seconds(0)));
    EXPECT_TRUE(Eventually([&] { return echoes > echoed; })) << c.what;
    id++;
  }
  EXPECT_EQ(b.e->GetSessionCnt(kArea), 1);
}

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr) << cmd;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

time_t Parse(const std::string& text, const char* format) {
  std::tm tm{};
  EXPECT_NE(strptime(text.c_str(), format, &tm), nullptr) << text;
  return timegm(&tm);
}

TEST(QuicCertificate, AsTheToolsShowIt) {
  auto config = generateTLSConfig();
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->alpn, std::vector<std::string>{"quic-p2p-project"});
  EXPECT_EQ(config->keyPem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  const auto path =
      std::filesystem::temp_directory_path() / ("quic-cert-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(path) << config->certPem;

  const std::string openssl = Output("openssl x509 -noout -text -in " + path.string());
  for (const char* want :
       {"Serial Number: 1 (0x1)", "CN = localhost", "Public-Key: (2048 bit)",
        "Digital Signature, Non Repudiation", "TLS Web Client Authentication", "CA:FALSE"}) {
    EXPECT_NE(openssl.find(want), std::string::npos) << want << "\n" << openssl;
  }
  const std::string dates = Output("openssl x509 -noout -startdate -enddate -in " + path.string());
  const size_t from = dates.find("notBefore="), to = dates.find("notAfter=");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << dates;
  const char* format = "%b %d %H:%M:%S %Y";
  EXPECT_EQ(Parse(dates.substr(to + 9), format) - Parse(dates.substr(from + 10), format),
            time_t{36500} * 86400);

  const std::string certtool = Output("certtool -i --infile " + path.string());
  for (const char* want :
       {"Serial Number (hex): 01", "CN=localhost", "Digital signature.", "Non repudiation.",
        "TLS WWW Client.", "Certificate Authority (CA): FALSE", "(2048 bits)"}) {
    EXPECT_NE(certtool.find(want), std::string::npos) << want << "\n" << certtool;
  }
  std::filesystem::remove(path);
}

TEST(QuicCertificate, EveryListenQuicMakesItsOwn) {
  Node b(kQuic, 2);
  const uint16_t first = b.port;
  ASSERT_FALSE(ListenQuic(*b.e, kLocal, 0, true));
  const uint16_t second = b.e->GetQuicPort();
  ASSERT_NE(first, second);
  auto one = *pq::Dial(kLocal, first, RawQuicConfig(), pq::Clock::now() + std::chrono::seconds(3));
  auto two = *pq::Dial(kLocal, second, RawQuicConfig(), pq::Clock::now() + std::chrono::seconds(3));
  EXPECT_FALSE(one->PeerCertificate().empty());
  EXPECT_NE(one->PeerCertificate(), two->PeerCertificate());
}

}  // namespace
}  // namespace quellnet::engine::quic
