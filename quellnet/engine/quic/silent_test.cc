// A peer that completes the handshake and then neither reads nor writes: a session that sends
// to it closes once a frame misses its write deadline, on either side of TCP and QUIC, and its
// threads end.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quellnet/engine/quic/testbed.h"

namespace quellnet::engine::quic {
namespace silent_test {

using namespace testbed;
using engine::testing::ExpectClosedAndGone;
using engine::testing::ProcStatus;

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

}  // namespace silent_test
}  // namespace quellnet::engine::quic
