// Two engines and raw peers on 127.0.0.1, one suite over each transport: dialling in every mode
// through each entry point, packets both ways, heartbeats of both sides, and the row's own texts
// and order of tests.

#include <gtest/gtest.h>

#include <future>

#include "quellnet/engine/quic/testbed.h"

namespace quellnet::engine::quic {
namespace {

using namespace testbed;

// Each test runs once for every transport in the list at the end of the suite; what differs
// between them is read from the Transport row.
class Engines : public ::testing::TestWithParam<const Transport*> {
 protected:
  const Transport& t() const { return *GetParam(); }
};

// b echoes message 7 as message 8; a counts the echoes.
struct Echo {
  Node a, b;
  std::atomic<int> echoes{0};
  explicit Echo(const Transport& t) : a(t, 1), b(t, 2) {
    b.e->RegisterMsg(kArea, 7, [](Controller&, Packet p) {
      // The answer goes back on the session the packet came in on, so b never dials a.
      Error err = p.Session->Send(8, p.Data, std::nullopt, std::chrono::seconds(0));
      EXPECT_FALSE(err) << err.Text();
    });
    a.e->RegisterMsg(kArea, 8, [&](Controller&, Packet p) {
      EXPECT_EQ(p.Data, "ping");
      echoes++;
    });
  }
};

TEST_P(Engines, EveryModeCarriesPacketsBothWays) {
  Echo n(t());
  const std::string modes[] = {"kad", "both", "vnode", "onebyone"};
  // The echo count is not reset between modes, so the target grows with it: 1 after the first
  // mode, 4 after the last.
  int want = 0;
  std::set<std::string> exporters;
  for (const auto& mode : modes) {
    auto r = n.a.Dial(n.b, mode);
    auto c = Dialled(r);
    ASSERT_TRUE(c) << mode << ": " << (r ? "itself" : r.error().Text());
    EXPECT_EQ(c->GetName(), ID(2));
    EXPECT_EQ(c->GetMachineID(), "m2");
    EXPECT_EQ(c->GetConnType(), t().name);
    EXPECT_EQ(c->ip, kLocal);
    EXPECT_EQ(c->port, n.b.port);
    EXPECT_EQ(c->GetRemoteHost(), kLocal + ":" + std::to_string(n.b.port));
    SessionPtr accepted;
    // The dial may return before b has filed its side of the session, hence the polling.
    ASSERT_TRUE(
        Eventually([&] { return (accepted = n.b.e->GetSession(kArea, ID(1)).first) != nullptr; }));
    EXPECT_EQ(accepted->GetMachineID(), "m1");
    EXPECT_EQ(accepted->GetConnType(), t().name);
    EXPECT_FALSE(c->Send(7, "ping", std::nullopt, std::chrono::seconds(0)));
    ++want;
    ASSERT_TRUE(Eventually([&] { return n.echoes == want; })) << mode;
    // Only "both" and "onebyone" sessions count as up sessions; "kad" and "vnode" leave the list
    // empty.
    EXPECT_EQ(n.a.e->GetAllUpSession(kArea).size(), mode == "both" || mode == "onebyone" ? 1u : 0u);
    if (t().connType == CONN_TYPE_QUIC) {
      // Both ends of one connection hand their authenticator the same exporter value.
      EXPECT_EQ(n.a.auth->LastExporter().size(), 32u);
      EXPECT_EQ(n.a.auth->LastExporter(), n.b.auth->LastExporter());
      exporters.insert(n.a.auth->LastExporter());
    }
    c->Close();
    // The next mode dials the same peer, which is refused while it still counts as connected, so b
    // must have dropped this session first.
    ASSERT_TRUE(Eventually([&] { return n.b.e->GetSessionCnt(kArea) == 0; })) << mode;
  }
  if (t().connType == CONN_TYPE_QUIC) {
    // One value per mode's connection: had two connections shared an exporter value, the set would
    // hold fewer than four.
    EXPECT_EQ(exporters.size(), 4u);
  }
}

TEST_P(Engines, TwoStepFilesFirstAndStartsSecond) {
  Echo n(t());
  // The key is marked as connecting under the same name the authenticator is given, so that the
  // test can see the first step clear the mark.
  n.a.e->StoreConnecting("ck");
  n.a.auth->SetConnectKey("ck");
  n.a.auth->SetParams(42);
  std::atomic<int> callbacks{0};
  n.a.e->SetClientConnCallback(kArea, [&](SessionPtr, std::any params) {
    EXPECT_EQ(std::any_cast<int>(params), 42);
    callbacks++;
    return Error();
  });
  auto r = t().firstStep(*n.a.e, kArea, kLocal, n.b.port);
  ASSERT_TRUE(r) << r.error().Text();
  auto [s, params] = *r;
  EXPECT_TRUE(n.a.e->CheckInSessionByIndex(*s));
  EXPECT_FALSE(n.a.e->CheckConnecting("ck"));
  // The session is filed but not yet started, so nothing takes the packet and the send runs into
  // its 20 ms limit. The connect callback has not run either.
  EXPECT_EQ(s->Send(7, "ping", std::nullopt, std::chrono::milliseconds(20)), ErrSendTimeout);
  EXPECT_EQ(callbacks, 0);
  t().secondStep(*n.a.e, kArea, s, params);
  // Checked without polling: the callback has run by the time the second step returns.
  EXPECT_EQ(callbacks, 1);
  EXPECT_FALSE(s->Send(7, "ping", std::nullopt, std::chrono::seconds(0)));
  EXPECT_TRUE(Eventually([&] { return n.echoes == 1; }));
}

TEST_P(Engines, HeartbeatsOfTheDiallingSide) {
  Node a(t(), 1, false);
  a.e->SetAreaVersion(kArea, 7);
  RawListener lis = t().rawListen();
  // The dial blocks until the peer has answered the handshake, and this thread plays the peer, so
  // the dial needs a thread of its own.
  auto dial = std::async(std::launch::async,
                         [&] { return t().dial(*a.e, kArea, kLocal, lis.port, "kad"); });
  Raw peer{lis.accept()};
  peer.Answer(kArea, ID(9), "m9");
  auto c = Dialled(dial.get());
  ASSERT_TRUE(c);
  // The length is given because the literal holds zero bytes: without it the string would end
  // after its first byte. The 7 matches the area version set above.
  EXPECT_EQ(peer.Read(14), std::string("\x06\0\0\0\0\0\0\0\x12\x04\x07\0\0\0", 14));
  ASSERT_FALSE(peer.Send(std::string(8, '\0')));
  // Then silence: whole heartbeats, at most four unanswered, and the session ends.
  auto [rest, end] = peer.ReadToEnd();
  EXPECT_TRUE(end) << t().name;
  // With frames of 14 bytes, one to four of them make 14, 28, 42 or 56 bytes; any other size means
  // a frame was cut short.
  EXPECT_EQ(rest.size() % 14, 0u);
  EXPECT_GE(rest.size(), 14u);
  EXPECT_LE(rest.size(), 4 * 14u);
  EXPECT_TRUE(Eventually([&] { return a.e->GetSessionCnt(kArea) == 0; }));
}

TEST_P(Engines, AcceptingSideAnswersHeartbeats) {
  Node b(t(), 2);
  Raw peer{t().rawDial(b.port)};
  peer.Handshake(kArea, ID(9), "m9");
  // Here the raw peer speaks first, and the engine must send the same eight zero bytes back.
  ASSERT_FALSE(peer.Send(std::string(8, '\0')));
  EXPECT_EQ(peer.Read(8), std::string(8, '\0'));
  ASSERT_TRUE(Eventually([&] { return b.e->GetSessionCnt(kArea) == 1; }));
}

TEST_P(Engines, BlockedPeerAlreadyConnected) {
  Node a(t(), 1), b(t(), 2);
  ASSERT_TRUE(Dialled(a.Dial(b)));
  // Blocked only after the first dial has succeeded, so that the second dial meets both reasons
  // for refusal at once.
  a.e->AddBlockAddress({b.e->name()});
  auto again = a.Dial(b);
  ASSERT_FALSE(again);
  // The row decides which of the two refusals a peer both blocked and connected meets.
  EXPECT_EQ(again.error().Text(), t().duplicateFirst
                                      ? "Node has been connect : " + b.e->name() + "  machineID: m2"
                                      : "Connecting address is blocked ");
}

TEST_P(Engines, RowTexts) {
  Node a(t(), 1), b(t(), 2);
  Node c(t(), 3, false);
  // The port is the same and only the host differs from the address dialled below, so the host
  // alone causes the refusal.
  c.e->SetGodAddr(kArea, kLocal, b.port);
  auto other = t().dial(*c.e, kArea, "127.0.0.2", b.port, "kad");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), t().notProxy);
  // The refusal came before the key exchange: the authenticator was never asked to send.
  EXPECT_EQ(c.auth->SendCalls(), 0);

  auto s = Dialled(a.Dial(b));
  ASSERT_TRUE(s);
  // Log lines add up over the tests run in this process, so the check is for one more than before,
  // not for a total of one.
  const int before = Lines(t().serverUnregistered);
  // The sender cannot know that b has no handler for 99: the send succeeds, and only b's log shows
  // the miss.
  EXPECT_FALSE(s->Send(99, "x", std::nullopt, std::chrono::seconds(0)));
  EXPECT_TRUE(Eventually([&] { return Lines(t().serverUnregistered) == before + 1; }));
}

// The transport's name becomes the test's suffix, so names must be unique and hold only letters,
// digits and underscores, as gtest demands.
INSTANTIATE_TEST_SUITE_P(Transports, Engines, ::testing::Values(&kTcp, &kQuic),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace quellnet::engine::quic
