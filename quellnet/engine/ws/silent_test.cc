// A peer that completes the handshake and then neither reads nor writes: a session that sends
// to it closes once a frame misses its write deadline, on either side of ws and wss (accepted
// WebSocket sessions have no keep-alive), and its threads end.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>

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
