// A peer that completes the handshake and then neither reads nor writes: a session that sends
// to it closes once a frame misses its write deadline, on either side of TCP and QUIC, and its
// threads end; QUIC sessions that stay idle hold no thread at all.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/net/loop.h"
#include "quellnet/engine/quic/testbed.h"

namespace quellnet::engine::quic {
namespace silent_test {

using namespace testbed;
using engine::testing::ExpectClosedAndGone;
using engine::testing::ProcStatus;
namespace pq = platform::quic;

// Long heartbeat and keep-alive times: only the write deadline can end these sessions soon.
Settings Deadline() {
  Settings s = QuicScaled();
  s.heartBeat_interval = std::chrono::seconds(1);
  s.heartBeat_timeout = std::chrono::milliseconds(500);
  s.KeepConnTimeout = std::chrono::seconds(60);
  // Pool threads that the sessions' work started beyond the one kept end soon after, so that
  // the count taken then shows only what the sessions left behind.
  s.poolIdleThreads = 1;
  s.poolIdleExit = std::chrono::milliseconds(50);
  return s;
}

TEST(SilentPeer, SessionClosesAtTheWriteDeadline) {
  for (const Transport* t : {&kTcp, &kQuic}) {
    for (bool dialling : {true, false}) {
      const std::string what = std::string(t->name) + (dialling ? " dialling" : " accepting");
      Node n(*t, 1, !dialling, Deadline());
      std::optional<RawListener> lis;
      if (dialling) lis = t->rawListen();
      engine::testing::StartEngineThreads(*n.e);
      const long before = ProcStatus("Threads");
      Raw peer;
      SessionPtr s;
      if (dialling) {
        auto answered = std::async(std::launch::async, [&] {
          peer = Raw{lis->accept()};
          peer.Answer(kArea, ID(9), "m9");
        });
        auto r = t->dial(*n.e, kArea, kLocal, lis->port, "kad");
        answered.get();
        s = Dialled(r);
      } else {
        peer = Raw{t->rawDial(n.port)};
        peer.Handshake(kArea, ID(9), "m9");
        ASSERT_TRUE(Eventually([&] {
          return (s = n.e->GetSession(kArea, ID(9)).first) != nullptr;
        })) << what;
      }
      ASSERT_TRUE(s) << what;
      auto drop = [&] {
        peer.s->Close();
        peer.s.reset();
      };
      ExpectClosedAndGone(*n.e, std::move(s), drop, before, what);
    }
  }
}

// Sessions in numbers whose peers stay quiet, the connections' keep-alive going on beneath: on
// either side of QUIC none of them holds a thread, as their reads, their timers and the
// connections' own run on the engine's loops. The raw peers run on a loop of the test's own.
TEST(SilentPeer, IdleQuicSessionsHoldNoThread) {
  constexpr int kPeers = 12;
  Settings idle = Deadline();
  idle.heartBeat_interval = std::chrono::seconds(30);
  idle.heartBeat_timeout = std::chrono::seconds(10);
  for (bool dialling : {true, false}) {
    const std::string what = dialling ? "dialling" : "accepting";
    platform::net::Loops peerLoop(1);
    pq::Config cfg = RawQuicConfig();
    cfg.loop = peerLoop.Next();
    Node n(kQuic, 1, !dialling, idle);
    engine::testing::StartEngineThreads(*n.e);
    const long before = ProcStatus("Threads");
    std::vector<std::shared_ptr<pq::Listener>> listeners;
    std::vector<Raw> peers;
    for (int i = 0; i < kPeers; i++) {
      const auto id = static_cast<uint8_t>(10 + i);
      const std::string machine = "m" + std::to_string(id);
      if (dialling) {
        std::shared_ptr<pq::Listener> lis = std::move(*pq::Listener::Listen(kLocal, 0, cfg));
        listeners.push_back(lis);
        auto answered = std::async(std::launch::async, [&] {
          auto c = *lis->Accept();
          Raw peer{std::make_shared<QuicStream>(c, *c->AcceptStream())};
          peer.Answer(kArea, ID(id), machine);
          return peer;
        });
        ASSERT_TRUE(Dialled(kQuic.dial(*n.e, kArea, kLocal, lis->Port(), "kad"))) << what;
        peers.push_back(answered.get());
      } else {
        auto c = pq::Dial(kLocal, n.port, cfg, pq::Clock::now() + std::chrono::seconds(3));
        ASSERT_TRUE(c.has_value()) << what << ": " << c.error().Text();
        Raw peer{std::make_shared<QuicStream>(*c, *(*c)->OpenStream())};
        peer.Handshake(kArea, ID(id), machine);
        peers.push_back(std::move(peer));
      }
    }
    ASSERT_TRUE(Eventually([&] { return n.e->GetSessionCnt(kArea) == kPeers; })) << what;
    // What the dials and admissions took of the pool goes back once it is idle; the sessions
    // keep nothing of their own.
    long now = ProcStatus("Threads");
    for (int i = 0; i < 400 && now > before; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      now = ProcStatus("Threads");
    }
    EXPECT_LE(now, before) << what << ": " << kPeers << " idle sessions";
    EXPECT_EQ(n.e->GetSessionCnt(kArea), kPeers) << what;
  }
}

}  // namespace silent_test
}  // namespace quellnet::engine::quic
