#pragma once

// For the transports' tests over real connections: a peer written by hand, which plays either
// side of the handshake with the test authenticator and reads what the engine sends, the client
// of a dial, and what shows a session's end. A testbed names these after its own types, which
// share their names.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "quellnet/engine/engine.h"
#include "quellnet/engine/testing.h"
#include "quellnet/engine/testing/test_auth.h"

namespace quellnet::engine::testing {

template <class Stream>
struct RawPeer {
  std::shared_ptr<Stream> s;

  platform::error::Error Send(std::string_view bytes) { return s->WriteAll(bytes); }
  // Every byte until the stream ends, and how it ended.
  std::pair<std::string, platform::error::Error> ReadToEnd() {
    std::string got;
    for (;;) {
      uint8_t b = 0;
      if (platform::error::Error err = s->ReadExact({&b, 1})) return {got, err};
      got.push_back(static_cast<char>(b));
    }
  }
  std::string Read(size_t n) {
    std::string out(n, '\0');
    EXPECT_FALSE(s->ReadExact({reinterpret_cast<uint8_t*>(out.data()), n}));
    return out;
  }
  // The dialling side of the handshake.
  void Handshake(const std::string& area, const std::string& id, const std::string& machine) {
    ASSERT_FALSE(Send(area));
    ASSERT_EQ(Read(1), "\x01");
    ASSERT_FALSE(WriteIdentity(*s, id, machine));
    ASSERT_TRUE(ReadIdentity(*s).has_value());
  }
  // The accepting side of it.
  void Answer(const std::string& area, const std::string& id, const std::string& machine) {
    ASSERT_EQ(Read(32), area);
    ASSERT_FALSE(Send("\x01"));
    ASSERT_TRUE(ReadIdentity(*s).has_value());
    ASSERT_FALSE(WriteIdentity(*s, id, machine));
  }
};

// The client of a dial, or null.
inline std::shared_ptr<Client> Dialled(const platform::error::Result<engine::Dialled>& r) {
  if (!r) return nullptr;
  auto* c = std::get_if<std::shared_ptr<Client>>(&*r);
  return c ? *c : nullptr;
}

// How many lines of the engine's log hold the needle.
inline int Lines(const std::string& needle) { return CountIn(LogText(), needle); }

// A session to a silent peer, sent 64 KiB frames until it gives up: true when it has left e's
// store within 20 s.
inline bool ClosesWhileSending(Engine& e, const SessionPtr& s) {
  const std::string frame(64 << 10, 'x');
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until) {
    if (s->Send(7, frame, std::nullopt, std::chrono::seconds(0)) && !e.CheckInSessionByIndex(*s)) {
      return true;
    }
  }
  return false;
}

// Starts what the engine keeps for its whole life (its loops, a thread of its pool), so that a
// count taken after holds only what its sessions start.
inline void StartEngineThreads(Engine& e) {
  (void)e.loops();
  std::atomic<bool> ran{false};
  e.pool().Submit([&] { ran = true; });
  while (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Closes s as ClosesWhileSending does and drops it; once drop has let go of the peer, the
// process is back to at most the threads it had before.
inline void ExpectClosedAndGone(Engine& e, SessionPtr s, const std::function<void()>& drop,
                                long before, const std::string& what) {
  EXPECT_TRUE(ClosesWhileSending(e, s)) << what;
  s.reset();
  drop();
  long now = ProcStatus("Threads");
  for (int i = 0; i < 2000 && now > before; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = ProcStatus("Threads");
  }
  EXPECT_LE(now, before) << what << ": threads left";
}

}  // namespace quellnet::engine::testing
