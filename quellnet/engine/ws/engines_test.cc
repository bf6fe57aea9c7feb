// Engines over ws and wss on 127.0.0.1: every dial entry point, packets both ways, heartbeats,
// the rows that differ from TCP, the listeners' refusals and lifecycle, and the dialling side's
// refusals.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ws/testcert.h"
#include "quellnet/engine/tcp/tcp.h"
#include "quellnet/engine/ws/testbed.h"

namespace quellnet::engine::ws {
namespace {

using namespace testbed;
using platform::error::Error;

// b answers message 7 with message 8 whose Data tells the frame's length field.
void Answering(Node& b) {
  b.e->RegisterMsg(kArea, 7, [](Controller&, Packet p) {
    (void)p.Session->Send(8, "size=" + std::to_string(p.Size), std::nullopt,
                          std::chrono::seconds(0));
  });
}

struct Trusted {
  platform::ws::testing::CertFiles files = platform::ws::testing::MakeCert();
  Trusted() { setenv("SSL_CERT_FILE", files.cert.c_str(), 1); }
  ~Trusted() { unsetenv("SSL_CERT_FILE"); }
};

TEST(WsEngines, EveryEntryPointOverBothSchemes) {
  Trusted t;
  ASSERT_FALSE(t.files.cert.empty());
  Node a{1, false}, b{2, true, Scaled(), t.files.cert, t.files.key};
  Answering(b);
  std::atomic<int> echoes{0};
  a.e->RegisterMsg(kArea, 8, [&](Controller&, Packet p) {
    EXPECT_TRUE(p.Data.starts_with("size=")) << p.Data;
    echoes++;
  });
  std::atomic<int> callbacks{0};
  a.e->SetClientConnCallback(kArea, [&](SessionPtr, std::any) {
    callbacks++;
    return Error();
  });
  int want = 0;
  for (bool wss : {false, true}) {
    const char* scheme = wss ? "wss" : "ws";
    auto c = Dialled(a.Dial(b, wss));
    ASSERT_TRUE(c) << scheme;
    EXPECT_EQ(c->GetConnType(), "Websocket");
    EXPECT_EQ(c->GetName(), ID(2));
    EXPECT_EQ(c->GetMachineID(), "m2");
    EXPECT_EQ(c->port, wss ? b.wssPort : b.wsPort);
    SessionPtr accepted;
    ASSERT_TRUE(
        Eventually([&] { return (accepted = b.e->GetSession(kArea, ID(1)).first) != nullptr; }));
    EXPECT_EQ(accepted->GetConnType(), "Websocket");
    EXPECT_EQ(accepted->GetMachineID(), "m1");
    EXPECT_FALSE(c->Send(7, "ping", std::nullopt, std::chrono::seconds(0)));
    ++want;
    ASSERT_TRUE(Eventually([&] { return echoes == want; })) << scheme;
    c->Close();
    ASSERT_TRUE(Eventually([&] { return b.e->GetSessionCnt(kArea) == 0; })) << scheme;

    // The two-step form: filed, not started, until the second step.
    auto r = GetWsConnectInfoByIpAddr(*a.e, kArea, kLocal, wss ? b.wssPort : b.wsPort, wss);
    ASSERT_TRUE(r) << r.error().Text();
    auto [s, params] = *r;
    EXPECT_TRUE(a.e->CheckInSessionByIndex(*s));
    const int before = callbacks;
    AddWsConnectBySessionAndNode(*a.e, kArea, s, params);
    EXPECT_EQ(callbacks, before + 1);
    EXPECT_FALSE(s->Send(7, "ping", std::nullopt, std::chrono::seconds(0)));
    ++want;
    ASSERT_TRUE(Eventually([&] { return echoes == want; })) << scheme;
    s->Close();
    ASSERT_TRUE(Eventually([&] { return b.e->GetSessionCnt(kArea) == 0; })) << scheme;
  }
}

TEST(WsEngines, HeartbeatsAnsweredAndNoKeepAlive) {
  Node a{1}, b{2};
  auto c = Dialled(a.Dial(b));
  ASSERT_TRUE(c);
  // A peer of b's that only handshakes and then says nothing for longer than TCP's keep-alive.
  platform::ws::Options o;
  auto raw = platform::ws::Dial("ws://127.0.0.1:" + std::to_string(b.wsPort), o);
  ASSERT_TRUE(raw.has_value());
  using platform::ws::MessageType;
  ASSERT_FALSE((*raw)->Write(MessageType::Binary, kArea));
  ASSERT_EQ(*(*raw)->Read(), "\x01");
  ASSERT_FALSE((*raw)->Write(MessageType::Binary, engine::testing::IdentityMessage(ID(9), "m9")));
  ASSERT_TRUE((*raw)->Read().has_value());
  ASSERT_FALSE((*raw)->Write(MessageType::Binary, std::string(8, '\0')));
  EXPECT_EQ(*(*raw)->Read(), std::string(8, '\0'));

  // Several times the heartbeat time-out and the keep-alive time of the scaled settings.
  std::this_thread::sleep_for(3 * Scaled().KeepConnTimeout);
  EXPECT_TRUE(a.e->CheckInSessionByIndex(*c));
  EXPECT_TRUE(b.e->GetSession(kArea, ID(1)).second);
  EXPECT_TRUE(b.e->GetSession(kArea, ID(9)).second);
}

TEST(WsEngines, LateFrameIsWrittenOverWsAndDroppedOverTcp) {
  // Before the nodes, so that the handlers' last calls find them.
  std::mutex mu;
  std::vector<std::string> got;  // "<conn type> <data>"
  Node a{1, false}, b{2};
  b.auth->SetUniqueMachineIDs(true);  // two sessions of one pair
  ASSERT_FALSE(tcp::Listen(*b.e, kLocal, 0, true));
  a.e->RegisterMsg(kArea, 7, [&](Controller&, Packet p) {
    std::lock_guard l(mu);
    got.push_back(p.Session->GetConnType() + " " + p.Data);
  });
  auto overTcp = tcp::AddClientConn(*a.e, kArea, kLocal, b.e->GetTcpHost().second, false, "kad");
  ASSERT_TRUE(overTcp && std::holds_alternative<std::shared_ptr<Client>>(*overTcp));
  ASSERT_TRUE(Dialled(a.Dial(b)));
  ASSERT_TRUE(Eventually([&] { return b.e->GetSessionCnt(kArea) == 2; }));
  for (const auto& s : b.e->GetAllSession(kArea)) {
    // Late before any worker takes it; then a frame in time, which comes after it.
    EXPECT_EQ(s->Send(7, "late", std::nullopt, std::chrono::nanoseconds(1)), ErrSendTimeout);
    EXPECT_FALSE(s->Send(7, "in time", std::nullopt, std::chrono::seconds(0)));
  }
  // Handlers run on several threads, so the late frame may be handled after the one behind it.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return std::count_if(got.begin(), got.end(),
                         [](const std::string& g) { return g.ends_with(" in time"); }) == 2 &&
           std::find(got.begin(), got.end(), "Websocket late") != got.end();
  }));
  std::lock_guard l(mu);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"TCP in time", "Websocket in time", "Websocket late"}));
}

}  // namespace
}  // namespace quellnet::engine::ws
