// Two engines and raw peers over real sockets on 127.0.0.1: dialling in every mode, packets,
// heartbeats and keep-alive, the listener's lifecycle, and the dialling side's refusals.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <vector>

#include "quellnet/engine/tcp/testbed.h"

namespace quellnet::engine::tcp {
namespace {

using namespace testbed;
using platform::error::Error;

// b echoes message 7 as message 8; a counts the echoes.
struct Echo {
  Node a{1}, b{2};
  std::atomic<int> echoes{0};
  Echo() {
    b.e->RegisterMsg(kArea, 7, [](Controller&, Packet p) {
      EXPECT_FALSE(p.Session->Send(8, p.Data, std::nullopt, std::chrono::seconds(0)));
    });
    a.e->RegisterMsg(kArea, 8, [&](Controller&, Packet p) {
      EXPECT_EQ(p.Data, "ping");
      echoes++;
    });
  }
};

TEST(TcpEngines, EveryModeCarriesPacketsBothWays) {
  Echo n;
  const std::string modes[] = {"kad", "both", "vnode", "onebyone"};
  int want = 0;
  for (const auto& mode : modes) {
    auto r = n.a.Dial(n.b, mode);
    auto c = Dialled(r);
    ASSERT_TRUE(c) << mode << ": " << (r ? "itself" : r.error().Text());
    EXPECT_EQ(c->GetName(), ID(2));
    EXPECT_EQ(c->GetMachineID(), "m2");
    EXPECT_EQ(c->ip, kLocal);
    EXPECT_EQ(c->port, n.b.port);
    EXPECT_EQ(c->GetRemoteHost(), kLocal + ":" + std::to_string(n.b.port));
    EXPECT_FALSE(n.a.auth->LastGodFlag());
    SessionPtr accepted;
    ASSERT_TRUE(
        Eventually([&] { return (accepted = n.b.e->GetSession(kArea, ID(1)).first) != nullptr; }));
    EXPECT_EQ(accepted->GetMachineID(), "m1");
    EXPECT_EQ(accepted->GetRemoteHost().rfind(kLocal + ":", 0), 0u);
    EXPECT_FALSE(c->Send(7, "ping", std::nullopt, std::chrono::seconds(0)));
    ++want;
    ASSERT_TRUE(Eventually([&] { return n.echoes == want; })) << mode;
    // Mode "both" and "onebyone" file b (the greater id) among a's up sessions.
    EXPECT_EQ(n.a.e->GetAllUpSession(kArea).size(), mode == "both" || mode == "onebyone" ? 1u : 0u);
    c->Close();
    ASSERT_TRUE(Eventually([&] { return n.b.e->GetSessionCnt(kArea) == 0; })) << mode;
  }
}

// A frame that comes alone may have its handler run by the loop's own thread: a handler that
// waits for the session's next frame must not hold back the reading of that frame.
TEST(TcpEngines, HandlerMayWaitForItsSessionsNextFrame) {
  // What the handlers use outlives the engines.
  std::promise<void> next;
  std::shared_future<void> cameNext = next.get_future().share();
  std::atomic<bool> waiting{false};
  std::atomic<int> answers{0};
  Node a{1}, b{2};
  b.e->RegisterMsg(kArea, 7, [&](Controller&, Packet p) {
    waiting = true;
    // Bounded, so that a failing run ends; the check is that the wait ended by the frame.
    if (cameNext.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return;
    EXPECT_FALSE(p.Session->Send(8, "after", std::nullopt, std::chrono::seconds(0)));
  });
  b.e->RegisterMsg(kArea, 9, [&](Controller&, Packet) { next.set_value(); });
  a.e->RegisterMsg(kArea, 8, [&](Controller&, Packet) { answers++; });
  auto c = Dialled(a.Dial(b));
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Send(7, "wait", std::nullopt, std::chrono::seconds(0)));
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  ASSERT_FALSE(c->Send(9, "next", std::nullopt, std::chrono::seconds(0)));
  EXPECT_TRUE(Eventually([&] { return answers == 1; }));
}

TEST(TcpEngines, HeartbeatsOfTheDiallingSide) {
  Node a{1, false};
  a.e->SetAreaVersion(kArea, 7);
  auto lis = std::move(*platform::net::Listener::Listen(kLocal, 0));
  auto dial = std::async(std::launch::async, [&] {
    return AddClientConn(*a.e, kArea, kLocal, lis->Port(), false, "kad");
  });
  Raw peer = Raw::From(*lis);
  peer.Answer(kArea, ID(9), "m9");
  auto c = Dialled(dial.get());
  ASSERT_TRUE(c);
  // A heartbeat carries the area version; one answer resets the count.
  EXPECT_EQ(peer.Read(14), std::string("\x06\0\0\0\0\0\0\0\x12\x04\x07\0\0\0", 14));
  ASSERT_FALSE(peer.Send(std::string(8, '\0')));
  // Then silence: whole heartbeats, at most four unanswered, and the session ends. On a loaded
  // machine the keep-alive time can run out before the fourth is due, so fewer may come.
  auto [rest, end] = peer.ReadToEnd();
  EXPECT_EQ(end, ErrEndOfStream);
  EXPECT_EQ(rest.size() % 14, 0u);
  EXPECT_GE(rest.size(), 14u);
  EXPECT_LE(rest.size(), 4 * 14u);
  EXPECT_TRUE(Eventually([&] { return a.e->GetSessionCnt(kArea) == 0; }));
}

TEST(TcpEngines, FramesStayWholeWhenTheSocketFills) {
  Settings s = Scaled();
  s.KeepConnTimeout = std::chrono::seconds(60);
  s.SendTimeOut = std::chrono::seconds(60);
  s.heartBeat_timeout = std::chrono::seconds(60);  // the peer reads late: no write may miss it
  Node b{2, true, s};
  Raw peer = Raw::To(b.port);
  peer.Handshake(kArea, ID(9), "m9");
  ASSERT_TRUE(Eventually([&] { return b.e->GetSessionCnt(kArea) == 1; }));
  auto [session, found] = b.e->GetSession(kArea, ID(9));
  ASSERT_TRUE(found);
  // Far more than the socket holds while the peer reads nothing: frames are taken in part, and
  // the rest of each must go before any other frame, a heartbeat reply included.
  constexpr int kSenders = 8, kEach = 4;
  constexpr size_t kSize = 512 << 10;
  std::vector<std::future<Error>> senders;
  for (int i = 0; i < kSenders; i++) {
    senders.push_back(std::async(std::launch::async, [&, i] {
      const std::string data(kSize, static_cast<char>('a' + i));
      for (int k = 0; k < kEach; k++) {
        if (Error err = session->Send(100 + i, data, std::nullopt, std::chrono::seconds(0))) {
          return err;
        }
      }
      return Error();
    }));
  }
  ASSERT_FALSE(peer.Send(std::string(8, '\0')));
  int replies = 0;
  std::map<uint64_t, int> frames;
  for (int n = 0; n < kSenders * kEach + 1; n++) {
    auto p = RecvPackage(*peer.s);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    if (p->MsgID == MSGID_heartbeat) {
      EXPECT_EQ(p->Size, 0u);
      replies++;
      continue;
    }
    ASSERT_GE(p->MsgID, 100u);
    ASSERT_LT(p->MsgID, 100u + kSenders);
    EXPECT_EQ(p->Data, std::string(kSize, static_cast<char>('a' + p->MsgID - 100)));
    frames[p->MsgID]++;
  }
  EXPECT_EQ(replies, 1);
  for (int i = 0; i < kSenders; i++) {
    EXPECT_FALSE(senders[i].get());
    EXPECT_EQ(frames[100 + i], kEach);
  }
}

TEST(TcpEngines, AcceptingSideAnswersHeartbeatsAndDropsSilence) {
  Node b{2};
  Raw peer = Raw::To(b.port);
  peer.Handshake(kArea, ID(9), "m9");
  ASSERT_FALSE(peer.Send(std::string(8, '\0')));
  EXPECT_EQ(peer.Read(8), std::string(8, '\0'));
  auto [rest, end] = peer.ReadToEnd();  // the keep-alive time without a frame
  EXPECT_EQ(rest, "");
  EXPECT_EQ(end, ErrEndOfStream);
  EXPECT_TRUE(Eventually([&] { return b.e->GetSessionCnt(kArea) == 0; }));
}

TEST(TcpListener, ByListenerSuspendRecoveryDestroy) {
  Node a{1, false}, b{2, false};
  ASSERT_TRUE(Eventually([] { return AcceptLoopsRunning() == 0; }));
  std::shared_ptr<platform::net::Listener> lis =
      std::move(*platform::net::Listener::Listen(kLocal, 0));
  b.port = lis->Port();
  EXPECT_FALSE(ListenByListener(*b.e, lis, true));
  ASSERT_TRUE(Dialled(a.Dial(b)));
  EXPECT_EQ(AcceptLoopsRunning(), 1);

  b.e->Suspend();
  EXPECT_EQ(Raw::To(b.port).ReadToEnd(), (std::pair<std::string, Error>{"", ErrEndOfStream}));
  EXPECT_TRUE(Eventually([] { return AcceptLoopsRunning() == 0; }));
  b.e->Recovery();
  b.e->Recovery();  // one loop, however often
  EXPECT_EQ(AcceptLoopsRunning(), 1);
  a.e->GetAllSession(kArea)[0]->Close();
  ASSERT_TRUE(Eventually([&] { return b.e->GetSessionCnt(kArea) == 0; }));
  ASSERT_TRUE(Dialled(a.Dial(b)));

  b.e->Destroy(kArea);  // the last area: the listener closes and the loop ends
  EXPECT_TRUE(Eventually([] { return AcceptLoopsRunning() == 0; }));
  EXPECT_FALSE(platform::net::Dial(kLocal, b.port, std::chrono::seconds(3)).has_value());
  b.e->Recovery();
  EXPECT_EQ(AcceptLoopsRunning(), 0);
}

TEST(TcpListener, BackoffDoublesToOneSecondAndResets) {
  Backoff b;
  std::vector<int64_t> got;
  for (int i = 0; i < 10; i++) got.push_back(b.Next().count());
  EXPECT_EQ(got, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  b.Reset();
  EXPECT_EQ(b.Next().count(), 5);
}

TEST(TcpDial, BlockedPeerIsDisconnectedAndNeverFiled) {
  Node a{1}, b{2};
  const std::string mark = ID(1) + "_m1";
  b.e->StoreConnecting(mark);
  b.e->AddBlockAddress({a.e->name()});
  auto c = Dialled(a.Dial(b));
  ASSERT_TRUE(c);  // the handshake completed
  EXPECT_TRUE(Eventually([&] { return a.e->GetSessionCnt(kArea) == 0; }));
  EXPECT_EQ(b.e->GetSessionCnt(kArea), 0);
  EXPECT_EQ(b.auth->RecvCalls(), 1);
  EXPECT_TRUE(Eventually([&] { return !b.e->CheckConnecting(mark); }));
}

TEST(TcpDial, RefusedBeforeAnyDial) {
  Node a{1, false};
  auto lis = std::move(*platform::net::Listener::Listen(kLocal, 0));
  const uint32_t port = lis->Port();
  auto nothingAccepted = [&] {
    auto got = lis->Accept(platform::net::Clock::now());
    return !got && got.error() == platform::net::ErrTimeout;
  };

  a.e->AddOnlyConnect({kLocal + ":" + std::to_string(port + 1)});
  auto only = AddClientConn(*a.e, kArea, kLocal, port, false, "kad");
  ASSERT_FALSE(only);
  EXPECT_EQ(only.error().Text(), "not only connect node");
  EXPECT_TRUE(nothingAccepted());

  Node c{3, false};
  c.e->SetGodAddr(kArea, kLocal, static_cast<uint16_t>(port));
  auto other = AddClientConn(*c.e, kArea, "127.0.0.2", port, false, "kad");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "address of not proxy can not be conn");
  EXPECT_TRUE(nothingAccepted());
  EXPECT_EQ(c.auth->SendCalls(), 0);
}

TEST(TcpDial, GodAddressItselfDials) {
  Node a{1}, b{2};
  a.e->SetGodAddr(kArea, kLocal, b.port);
  ASSERT_TRUE(Dialled(a.Dial(b)));
  EXPECT_TRUE(a.auth->LastGodFlag());
}

TEST(TcpDial, OnlyNodeConnectingPauses) {
  Settings slow = Scaled();
  slow.backoffBase = std::chrono::milliseconds(40);
  slow.backoffJitter = std::chrono::milliseconds(40);
  Node a{1, false, slow}, b{2};
  a.auth->SetSend(Behaviour::Connecting);
  const auto t0 = Clock::now();
  auto r = a.Dial(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Node is connnecting");
  EXPECT_GE(Clock::now() - t0, slow.backoffBase);

  // A pause of an hour would trip the watchdog.
  Settings never = Scaled();
  never.backoffBase = std::chrono::hours(1);
  Node c{3, false, never};
  c.e->AddAuth(std::make_shared<TestAuth>(kOther, ID(3), "m3"));  // an area b does not serve
  MustReturn("netid different", [&] {
    auto d = AddClientConn(*c.e, kOther, kLocal, b.port, false, "kad");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), Error_different_netid);
  });
}

TEST(TcpDial, TwoStepFilesFirstAndStartsSecond) {
  Echo n;
  n.a.e->StoreConnecting("ck");
  n.a.auth->SetConnectKey("ck");
  n.a.auth->SetParams(42);
  std::atomic<int> callbacks{0};
  n.a.e->SetClientConnCallback(kArea, [&](SessionPtr, std::any params) {
    EXPECT_EQ(std::any_cast<int>(params), 42);
    callbacks++;
    return Error();
  });
  auto r = GetConnectInfoByIpAddr(*n.a.e, kArea, kLocal, n.b.port);
  ASSERT_TRUE(r) << r.error().Text();
  auto [s, params] = *r;
  EXPECT_TRUE(n.a.e->CheckInSessionByIndex(*s));
  EXPECT_FALSE(n.a.e->CheckConnecting("ck"));
  EXPECT_EQ(s->Send(7, "ping", std::nullopt, std::chrono::milliseconds(20)), ErrSendTimeout);
  EXPECT_EQ(callbacks, 0);
  AddConnectBySessionAndNode(*n.a.e, kArea, s, params);
  EXPECT_EQ(callbacks, 1);
  EXPECT_FALSE(s->Send(7, "ping", std::nullopt, std::chrono::seconds(0)));
  EXPECT_TRUE(Eventually([&] { return n.echoes == 1; }));
}

}  // namespace
}  // namespace quellnet::engine::tcp
