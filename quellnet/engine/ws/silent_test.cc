// Silent peers. One that stalls before its handshake has ended, at any step of the accepting
// side, holds no task and is cut at the step's deadline. One that completes the handshake and
// then neither reads nor writes: a session that sends to it closes once a frame misses its write
// deadline, on either side of ws and wss (accepted WebSocket sessions have no keep-alive), and
// its threads end.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <map>

#include "platform/net/net.h"
#include "platform/ws/testcert.h"
#include "quellnet/engine/ws/testbed.h"

namespace quellnet::engine::ws {
namespace silent_test {

using namespace testbed;
using engine::testing::ExpectClosedAndGone;
using engine::testing::IdentityMessage;
using engine::testing::ProcStatus;
namespace pws = platform::ws;

Settings Deadline() {
  Settings s = Scaled();
  s.heartBeat_interval = std::chrono::seconds(1);
  s.heartBeat_timeout = std::chrono::milliseconds(500);
  // Pool threads that the sessions' work started beyond the one kept end soon after, so that
  // the count taken then shows only what the sessions left behind.
  s.poolIdleThreads = 1;
  s.poolIdleExit = std::chrono::milliseconds(50);
  return s;
}

// The test authenticator's exchange by hand, either side, over a raw connection.
void Answer(pws::Conn& c) {
  ASSERT_EQ(*c.Read(), kArea);
  ASSERT_FALSE(c.Write(pws::MessageType::Binary, "\x01"));
  ASSERT_TRUE(c.Read().has_value());
  ASSERT_FALSE(c.Write(pws::MessageType::Binary, IdentityMessage(ID(9), "m9")));
}
void Handshake(pws::Conn& c) {
  ASSERT_FALSE(c.Write(pws::MessageType::Binary, kArea));
  ASSERT_EQ(*c.Read(), "\x01");
  ASSERT_FALSE(c.Write(pws::MessageType::Binary, IdentityMessage(ID(9), "m9")));
  ASSERT_TRUE(c.Read().has_value());
}

// Handshake deadlines short enough to wait for, and a certificate that dialling trusts.
Settings Quick() {
  Settings s = Scaled();
  s.wsHandshakeTimeout = std::chrono::milliseconds(300);
  s.handshakeTimeout = std::chrono::milliseconds(300);
  return s;
}
struct Trusted {
  pws::testing::CertFiles files = pws::testing::MakeCert();
  Trusted() { setenv("SSL_CERT_FILE", files.cert.c_str(), 1); }
  ~Trusted() { unsetenv("SSL_CERT_FILE"); }
};

// Peers that stop at each step of the accepting side, many at once: none starts a task, the
// authenticator alone runs on the pool, and each is cut at its step's deadline with the text
// that step logs (a connection that never sent its request, none).
TEST(WsHostile, SilentConnectionsStartNoTask) {
  constexpr int kPeers = 16;
  Trusted t;
  ASSERT_FALSE(t.files.cert.empty());
  Node b{2, true, Quick(), t.files.cert, t.files.key};
  const uint64_t started = b.e->tasks().Started();
  enum class Stop { Connected, HalfRequest, Upgraded, AreaName };
  struct Case {
    const char* what;
    bool wss;
    Stop stop;
    std::string line;  // logged once for each peer; "": nothing
  };
  const std::string timedOut = "Accept connection error:i/o timeout engineName:";
  const Case cases[] = {
      {"ws, nothing sent", false, Stop::Connected, ""},
      {"ws, half a request", false, Stop::HalfRequest, ""},
      {"ws, no area name", false, Stop::Upgraded, timedOut},
      {"wss, no TLS handshake", true, Stop::Connected,
       "websocket accept err:tls handshake error from 127.0.0.1:"},
      {"wss, no area name", true, Stop::Upgraded, timedOut},
      // Last: the authenticator's pool threads stay a while.
      {"ws, no authenticator's message", false, Stop::AreaName, timedOut},
  };
  const std::string logged[] = {"Accept connection error", "websocket accept err",
                                "websocket newUpgrader.Upgrade err"};
  for (const auto& c : cases) {
    std::map<std::string, int> before;
    for (const auto& l : logged) before[l] = Lines(l);
    const int lineBefore = Lines(c.line);
    const uint16_t port = c.wss ? b.wssPort : b.wsPort;
    std::vector<std::unique_ptr<platform::net::Conn>> raw;
    std::vector<std::unique_ptr<pws::Conn>> upgraded;
    for (int i = 0; i < kPeers; i++) {
      if (c.stop == Stop::Connected || c.stop == Stop::HalfRequest) {
        auto r = platform::net::Dial(kLocal, port, std::chrono::seconds(3));
        ASSERT_TRUE(r.has_value()) << c.what;
        if (c.stop == Stop::HalfRequest) {
          ASSERT_FALSE((*r)->WriteAll("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: we"));
        }
        raw.push_back(std::move(*r));
        continue;
      }
      auto u =
          pws::Dial(std::string(c.wss ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port), {});
      ASSERT_TRUE(u.has_value()) << c.what << ": " << u.error().Text();
      if (c.stop == Stop::AreaName) {
        ASSERT_FALSE((*u)->Write(pws::MessageType::Binary, kArea));
        ASSERT_EQ(*(*u)->Read(), "\x01");
      }
      upgraded.push_back(std::move(*u));
    }
    for (auto& r : raw) {
      uint8_t byte;
      EXPECT_TRUE(r->ReadExact({&byte, 1})) << c.what;
    }
    for (auto& u : upgraded) EXPECT_FALSE(u->Read().has_value()) << c.what;
    if (c.line.empty()) {
      for (const auto& l : logged) EXPECT_EQ(Lines(l), before[l]) << c.what << ": " << l;
    } else {
      EXPECT_TRUE(Eventually([&] { return Lines(c.line) == lineBefore + kPeers; }))
          << c.what << ": " << Lines(c.line) - lineBefore;
    }
    EXPECT_EQ(b.e->tasks().Started(), started) << c.what;
    if (c.stop != Stop::AreaName) {
      EXPECT_EQ(b.e->pool().Threads(), 0u) << c.what;
    }
  }
}

// An engine that goes while handshakes are under way on its loops, at every step: it waits for
// them, nothing of it is used after, and every peer's connection ends.
TEST(WsHostile, EngineGoesWithHandshakesUnderWay) {
  Trusted t;
  ASSERT_FALSE(t.files.cert.empty());
  auto b = std::make_unique<Node>(2, true, Quick(), t.files.cert, t.files.key);
  std::vector<std::unique_ptr<platform::net::Conn>> raw;
  std::vector<std::unique_ptr<pws::Conn>> upgraded;
  for (uint16_t port : {b->wsPort, b->wssPort}) {
    for (int i = 0; i < 4; i++) {
      raw.push_back(std::move(*platform::net::Dial(kLocal, port, std::chrono::seconds(3))));
      const std::string url =
          std::string(port == b->wssPort ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port);
      auto u = pws::Dial(url, {});
      ASSERT_TRUE(u.has_value()) << u.error().Text();
      if (i % 2 == 1) {
        ASSERT_FALSE((*u)->Write(pws::MessageType::Binary, kArea));
        ASSERT_EQ(*(*u)->Read(), "\x01");
      }
      upgraded.push_back(std::move(*u));
    }
  }
  b.reset();
  for (auto& r : raw) {
    uint8_t byte;
    EXPECT_TRUE(r->ReadExact({&byte, 1}));
  }
  for (auto& u : upgraded) EXPECT_FALSE(u->Read().has_value());
}

TEST(WsSilentPeer, SessionClosesAtTheWriteDeadline) {
  auto files = pws::testing::MakeCert();
  ASSERT_FALSE(files.cert.empty());
  setenv("SSL_CERT_FILE", files.cert.c_str(), 1);
  for (bool wss : {false, true}) {
    for (bool dialling : {true, false}) {
      const std::string what =
          std::string(wss ? "wss" : "ws") + (dialling ? " dialling" : " accepting");
      Node n{1, !dialling, Deadline(), files.cert, files.key};
      // The raw listener answers the handshake and then holds its connection unread.
      std::unique_ptr<pws::Server> server;
      std::thread serving;
      std::promise<std::unique_ptr<pws::Conn>> accepted;
      if (dialling) {
        pws::ServerOptions so;
        if (wss) so = {files.cert, files.key};
        server = std::move(*pws::Server::Listen(kLocal, 0, so));
        serving = std::thread([&] {
          (void)server->Serve(
              [&](pws::Request& r) {
                auto c = r.Upgrade({});
                if (!c) return;
                Answer(**c);
                accepted.set_value(std::move(*c));
              },
              [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); });
        });
      }
      engine::testing::StartEngineThreads(*n.e);
      const long before = ProcStatus("Threads");
      std::unique_ptr<pws::Conn> peer;
      SessionPtr s;
      if (dialling) {
        s = Dialled(AddClientWsConn(*n.e, kArea, kLocal, server->Port(), false, "kad", wss));
        peer = accepted.get_future().get();
      } else {
        const std::string url = std::string(wss ? "wss" : "ws") +
                                "://127.0.0.1:" + std::to_string(wss ? n.wssPort : n.wsPort);
        peer = std::move(*pws::Dial(url, {}));
        Handshake(*peer);
        ASSERT_TRUE(Eventually([&] {
          return (s = n.e->GetSession(kArea, ID(9)).first) != nullptr;
        })) << what;
      }
      ASSERT_TRUE(s) << what;
      // The serving thread, counted before, ends too.
      ExpectClosedAndGone(
          *n.e, std::move(s),
          [&] {
            peer.reset();
            if (!server) return;
            server->Close();
            serving.join();
          },
          before, what);
    }
  }
  unsetenv("SSL_CERT_FILE");
}

}  // namespace silent_test
}  // namespace quellnet::engine::ws
