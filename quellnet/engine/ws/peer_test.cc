// An independent peer (Python's websockets) against an engine, the listeners' refusals and
// lifecycle, and the dialling side's refusals.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "platform/net/loop.h"
#include "platform/net/net.h"
#include "platform/ws/testcert.h"
#include "quellnet/engine/ws/testbed.h"

namespace quellnet::engine::ws {
namespace {

using namespace testbed;
using platform::error::Error;

// The newline ties the match to the end of a line, so "closed 100" is not found in "closed 1000";
// the start of the line is left open.
bool Has(const std::string& out, const std::string& line) {
  return out.find(line + "\n") != std::string::npos;
}

// Node a keeps one good session to b throughout, and every misbehaving peer must leave that
// session working.
TEST(WsPeer, IndependentPeerAndItsFrames) {
  Settings s = Scaled();
  s.wsOrigins = {"http://good.example"};
  Node a{1}, b{2, true, s};
  // Message 7 is answered with message 8 carrying the payload's size, which both the outside
  // peer's echo and node a's counter rely on.
  b.e->RegisterMsg(kArea, 7, [](Controller&, Packet p) {
    (void)p.Session->Send(8, "size=" + std::to_string(p.Size), std::nullopt,
                          std::chrono::seconds(0));
  });
  std::atomic<int> echoes{0};
  a.e->RegisterMsg(kArea, 8, [&](Controller&, Packet) { echoes++; });
  auto good = Dialled(a.Dial(b));
  ASSERT_TRUE(good);
  ASSERT_TRUE(Eventually([&] { return b.e->GetSessionCnt(kArea) == 1; }));
  // The counter only grows, so a round trip is proved by its passing the value read just before
  // the send.
  auto stillGoing = [&] {
    const int before = echoes;
    EXPECT_FALSE(good->Send(7, "ping", std::nullopt, std::chrono::seconds(0)));
    return Eventually([&] { return echoes > before; });
  };

  const std::string warned = "network error ServerConn";
  const std::string identity = Hex(engine::testing::IdentityMessage(ID(2), "m2"));
  struct Case {
    const char* what;
    std::string args;
    std::vector<std::string> lines;  // printed by the peer
    int warnings;                    // lines of `warned` the session's end adds
  };
  // An ID that neither node uses, so that the session looked up after each case can only be this
  // peer's.
  const std::string peer = Hex(ID(0x30));
  // Code 1006 is what a WebSocket endpoint reports when the connection ends without a close frame.
  // The echo starts with its length, low byte first: 0c is 12, the four bytes 08081208 and the
  // eight of "size=100". Closing with 1000 is a normal end and adds no warning, while 1001 adds
  // one.
  const Case cases[] = {
      {"name of no area", "unknown", {"answer 02", "ended 1006"}, 0},
      {"frames, close 1000",
       "frames " + peer + " 1000",
       {"answer 01", "identity " + identity, "heartbeat " + std::string(16, '0'),
        "echo 0c00000000000000"
        "08081208" +
            Hex("size=100"),
        "closed 1000"},
       0},
      {"frames, close 1001", "frames " + peer + " 1001", {"answer 01", "closed 1001"}, 1},
      {"7 bytes", "short " + peer, {"answer 01", "ended 1006"}, 1},
  };
  for (const auto& c : cases) {
    // Warnings pile up over the cases, so each is judged by what it adds to this count.
    const int before = Lines(warned);
    const std::string out = Peer(b.wsPort, c.args);
    for (const auto& line : c.lines) EXPECT_TRUE(Has(out, line)) << c.what << ": " << out;
    // The warnings are counted once, without waiting, so the session has to be gone first. For the
    // unknown area none was ever filed and this holds at once.
    EXPECT_TRUE(Eventually([&] { return !b.e->GetSession(kArea, ID(0x30)).second; })) << c.what;
    EXPECT_EQ(Lines(warned), before + c.warnings) << c.what;
    // The 7-byte case also adds one warning, so the arguments pick out the close with 1001, whose
    // code the line must name.
    if (c.warnings == 1 && c.args.ends_with("1001")) {
      EXPECT_EQ(Lines(warned + " websocket: close 1001"), 1) << c.what;
    }
    EXPECT_TRUE(stillGoing()) << c.what;
  }

  // A long first message ends its connection before the authenticator sees anything.
  const int calls = b.auth->RecvCalls();
  std::string out = Peer(b.wsPort, "big");
  // 1009 is the close code for a message that is too big, here one above the area-name limit.
  EXPECT_TRUE(Has(out, "ended 1009")) << out;
  EXPECT_EQ(b.auth->RecvCalls(), calls);
  EXPECT_EQ(b.e->GetSessionCnt(kArea), 1);

  // Peers send no Origin; a browser page does, and only a listed one is upgraded.
  const std::string refusedLine =
      "websocket newUpgrader.Upgrade err:websocket: request origin not allowed";
  const int refused = Lines(refusedLine);
  out = Peer(b.wsPort, "origin http://evil.example");
  EXPECT_TRUE(Has(out, "status 403")) << out;
  // The engine logs on its own thread, so the line may appear after the peer has already read its
  // 403.
  EXPECT_TRUE(Eventually([&] { return Lines(refusedLine) == refused + 1; }));
  out = Peer(b.wsPort, "origin http://good.example");
  EXPECT_TRUE(Has(out, "upgraded")) << out;
  EXPECT_TRUE(stillGoing());
  EXPECT_TRUE(a.e->CheckInSessionByIndex(*good));
}

// One deadline spans the area-name step and the authenticator, so an authenticator that never
// finishes is cut after 300 ms in all.
TEST(WsPeer, StalledAuthenticatorIsCutAtTheDeadline) {
  Settings s = Scaled();
  s.handshakeTimeout = std::chrono::milliseconds(300);
  Node b{2, true, s};
  b.auth->SetRecv(Behaviour::Stall);
  const std::string line = "Accept connection error:i/o timeout engineName:" + b.e->name();
  const int before = Lines(line);
  auto raw = platform::ws::Dial("ws://127.0.0.1:" + std::to_string(b.wsPort), {});
  ASSERT_TRUE(raw.has_value());
  ASSERT_FALSE((*raw)->Write(platform::ws::MessageType::Binary, kArea));
  EXPECT_EQ(*(*raw)->Read(), "\x01");
  // The answer to the area name still arrives; the next read finds the connection ended by the
  // engine.
  EXPECT_EQ((*raw)->Read().error(), platform::net::ErrEndOfStream);
  EXPECT_TRUE(Eventually([&] { return Lines(line) == before + 1; }));
  // One call shows that the time ran out inside the authenticator and not while the area name was
  // awaited.
  EXPECT_EQ(b.auth->RecvCalls(), 1);
}

TEST(WsListen, RefusalsSuspensionAndDestroy) {
  EXPECT_EQ(ListenWs(nullptr, kLocal, 0, true), ErrEngineNil);
  EXPECT_EQ(ListenWss(nullptr, kLocal, 0, true), ErrEngineNil);
  auto files = platform::ws::testing::MakeCert();
  ASSERT_FALSE(files.cert.empty());
  {
    // The certificate is given and only the key is missing, which must be refused just as if both
    // were.
    Node n{3, false, Scaled(), files.cert, ""};
    EXPECT_EQ(ListenWss(n.e.get(), kLocal, 0, true), ErrCertEmpty);
    EXPECT_EQ(n.e->GetWsPort(true), 0);
  }

  // A handler without an engine upgrades nothing.
  {
    // There is no engine here to lend its loops, so the server gets one of its own, declared first
    // so that it outlives the server.
    platform::net::Loops loops(1);
    platform::ws::ServerOptions so;
    so.loop = [&] { return loops.Next(); };
    auto server = std::move(*platform::ws::Server::Listen(kLocal, 0, so));
    // ServeAsync blocks while the server is open, hence the thread.
    std::thread serving([&] {
      (void)server->ServeAsync(
          [h = WsHandler{nullptr}](std::unique_ptr<platform::ws::Request> r) {
            h.ServeHTTP(std::move(r));
          },
          nullptr);
    });
    const int before = Lines("websocket ServeHTTP engine is nil");
    EXPECT_FALSE(platform::ws::Dial("ws://127.0.0.1:" + std::to_string(server->Port()), {}));
    EXPECT_TRUE(
        Eventually([&] { return Lines("websocket ServeHTTP engine is nil") == before + 1; }));
    // Close has to come before join, since it is what makes ServeAsync return.
    server->Close();
    serving.join();
  }

  Node a{1, false}, b{2, true, Scaled(), files.cert, files.key};
  // OpenSSL reads its trusted certificates from the file this names, which lets the secure dial
  // accept the test's own certificate. It applies to the whole process, so it is unset again
  // before the untrusted dial.
  setenv("SSL_CERT_FILE", files.cert.c_str(), 1);
  b.e->Suspend();
  EXPECT_FALSE(a.Dial(b));
  b.e->Recovery();
  auto c = Dialled(a.Dial(b, true));
  ASSERT_TRUE(c);
  c->Close();
  unsetenv("SSL_CERT_FILE");
  // Without the certificate in the trust store, the secure dial fails on it.
  const int before = Lines("connect error:");
  auto untrusted = a.Dial(b, true);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Text().find("certificate"), std::string::npos)
      << untrusted.error().Text();
  EXPECT_EQ(Lines("connect error:"), before + 1);

  // The last area's Destroy closes both WebSocket listeners, the one replaced as well.
  b.e->Destroy(kArea);
  // The engine keeps one WebSocket handle, so the earlier listener closes only through the later
  // one's. A bare TCP dial is used because a failed upgrade would not prove the port closed.
  for (uint16_t port : {b.wsPort, b.wssPort}) {
    EXPECT_FALSE(platform::net::Dial(kLocal, port, std::chrono::seconds(3)).has_value()) << port;
  }
}

TEST(WsDial, Refusals) {
  Node a{1, false}, b{2};
  struct Case {
    const char* what;
    std::function<void()> before;
    std::string mode;
    std::string text;
  };
  const std::string b58 = b.e->name();
  // The order matters: the second case lifts the block set by the first, and the third needs that
  // block gone to make the connection its own dial then repeats.
  const Case cases[] = {
      {"blocked", [&] { a.e->AddBlockAddress({b58}); }, "kad", "connecting address is blocked "},
      {"unknown mode", [&] { a.e->DeleteBlockAddress({b58}); }, "sideways",
       "can not find AddClientConn mode"},
      {"duplicate", [&] { ASSERT_TRUE(Dialled(a.Dial(b))); }, "kad",
       "node has been connect : " + b58 + "  machineID: m2"},
  };
  for (const auto& c : cases) {
    c.before();
    auto r = a.Dial(b, false, c.mode);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text(), c.text) << c.what;
  }

  Node g{3, false};
  g.e->SetGodAddr(kArea, kLocal, b.wsPort);
  // With a god address set for the area, another address is refused before the authenticator is
  // called, as the zero SendCalls below confirms.
  auto other = AddClientWsConn(*g.e, kArea, "127.0.0.2", b.wsPort, false, "kad", false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "address of not proxy can not be conn ");
  EXPECT_EQ(g.auth->SendCalls(), 0);
  // The god address itself is let through, and the authenticator is told that it is one.
  ASSERT_TRUE(Dialled(g.Dial(b)));
  EXPECT_TRUE(g.auth->LastGodFlag());
}

TEST(WsDial, PausesOnNetidDifferentOnly) {
  Settings slow = Scaled();
  slow.backoffBase = std::chrono::milliseconds(40);
  slow.backoffJitter = std::chrono::milliseconds(40);
  Node a{1, false, slow}, b{2};
  a.e->AddAuth(std::make_shared<TestAuth>(kOther, ID(1), "m1"));  // an area b does not serve
  const auto t0 = Clock::now();
  auto r = AddClientWsConn(*a.e, kOther, kLocal, b.wsPort, false, "kad", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error_different_netid);
  // Only the base is used as the bound, so the result does not depend on how much jitter was
  // drawn.
  EXPECT_GE(Clock::now() - t0, slow.backoffBase);

  // A pause of an hour would trip the watchdog.
  Settings never = Scaled();
  never.backoffBase = std::chrono::hours(1);
  Node c{3, false, never};
  // Both nodes serve this area, so the dial gets as far as the authenticator, whose failure must
  // come back without a pause.
  c.auth->SetSend(Behaviour::Connecting);
  MustReturn("Node is connnecting", [&] {
    auto d = c.Dial(b);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), "Node is connnecting");
  });
}

}  // namespace
}  // namespace quellnet::engine::ws
