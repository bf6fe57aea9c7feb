// Peers whose handlers block hold back only themselves: beside 32 of them, each with all its
// dispatches blocked, an ordinary peer's round trip stays short.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quellnet/engine/tcp/testbed.h"

namespace quellnet::engine::tcp {
namespace fair_test {

using namespace testbed;

TEST(TcpFairness, BlockedPeersHoldBackOnlyThemselves) {
  constexpr int kBlocking = 32, kBudget = 16;
  Settings s = Scaled();
  s.maxDispatchPerPeer = kBudget;
  s.KeepConnTimeout = std::chrono::seconds(60);  // the blocked peers stay filed
  // What the handlers use outlives the engines, and the blocked handlers return however the
  // test ends, before the engines go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  };
  std::atomic<int> blocked{0}, echoes{0};
  Node a{1, false}, b{2, true, s};
  b.e->RegisterMsg(kArea, 7, [&](Controller&, Packet p) {
    if (p.Data == "block") {
      blocked++;
      released.wait();
      return;
    }
    (void)p.Session->Send(8, p.Data, std::nullopt, std::chrono::seconds(0));
  });
  a.e->RegisterMsg(kArea, 8, [&](Controller&, Packet) { echoes++; });
  auto ordinary = Dialled(a.Dial(b));
  ASSERT_TRUE(ordinary);
  Release atEnd{release};

  std::vector<Raw> peers;
  const std::string frame = *MarshalPacket(7, "block", std::nullopt);
  for (int i = 0; i < kBlocking; i++) {
    const uint8_t id = static_cast<uint8_t>(10 + i);
    peers.push_back(Raw::To(b.port));
    peers.back().Handshake(kArea, ID(id), "m" + std::to_string(id));
    for (int k = 0; k < 2 * kBudget; k++) ASSERT_FALSE(peers.back().Send(frame));
  }
  EXPECT_TRUE(Eventually([&] { return blocked == kBlocking * kBudget; })) << blocked;

  const auto until = Clock::now() + std::chrono::seconds(2);
  int rounds = 0;
  while (Clock::now() < until) {
    const int before = echoes;
    const auto t0 = Clock::now();
    ASSERT_FALSE(ordinary->Send(7, "ping", std::nullopt, std::chrono::seconds(0)));
    ASSERT_TRUE(Eventually([&] { return echoes > before; })) << "round " << rounds;
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1)) << "round " << rounds;
    rounds++;
  }
  EXPECT_EQ(blocked, kBlocking * kBudget);  // none of theirs ran beyond their budgets
}

}  // namespace fair_test
}  // namespace quellnet::engine::tcp
