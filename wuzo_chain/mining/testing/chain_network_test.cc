#include "wuzo_chain/mining/testing/chain_network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "quellnet/config/config.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/witness_backup.h"

namespace wuzo_chain::mining::testing {
namespace {

using namespace std::chrono_literals;
namespace cfg = wuzo_chain::config;

TEST(ChainNetwork, ThreeNodesStartFromTheSameGenesis) {
  ChainNetwork net;
  ASSERT_FALSE(net.Failure()) << net.Failure().Text();
  ASSERT_EQ(net.Size(), 3);
  EXPECT_TRUE(net.SameDigests());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ChainNode& n = net[i];
    // Block 1 is counted on every node: the balances are paid and the three deposits stand.
    EXPECT_EQ(db::GetNotSpendBalance(n.Node().LevelTempDB(), net[2].Coinbase()).second,
              1'000'000'000'000u);
    for (int w = 0; w < 3; ++w)
      EXPECT_TRUE(n.LongChain().WitnessBackup->haveWitness(net[w].Coinbase()));
    EXPECT_EQ(n.Node().Context().Settings().StartBlockHash(),
              net[0].Node().Context().Settings().StartBlockHash());
  }
}

// Runs fn as a task of node n's clock; its result is read once the network is quiet.
template <class F>
std::shared_ptr<std::optional<std::invoke_result_t<F>>> OnNode(ChainNode& n, F fn) {
  auto out = std::make_shared<std::optional<std::invoke_result_t<F>>>();
  n.Node().Context().Tasks().Start([out, fn](std::stop_token) { out->emplace(fn()); });
  return out;
}

TEST(ChainNetwork, AdvanceReturnsOnceEveryMessageAndItsConsequencesAreHandled) {
  ChainNetwork net;
  ASSERT_FALSE(net.Failure()) << net.Failure().Text();
  constexpr uint64_t kRelay = 90001, kAsk = 90002;
  // A relay around the ring, one hop per message, each hop on the receiver's dispatcher.
  std::atomic<int> hops{0};
  for (int i = 0; i < 3; ++i) {
    ChainNode& next = net[(i + 1) % 3];
    net[i].Handle(kRelay, [&, i](const NetAddr&, const std::string& c) {
      int left = std::stoi(c);
      hops++;
      if (left > 0) (void)net[i].SendP2p(kRelay, next.NetAddress(), std::to_string(left - 1));
      return std::optional<std::string>();
    });
  }
  net[1].Handle(kAsk, [](const NetAddr&, const std::string& c) {
    return std::optional<std::string>("re:" + c);
  });
  const auto start = net.Clock().Now();
  ASSERT_FALSE(net[0].SendP2p(kRelay, net[1].NetAddress(), "29"));
  auto answer = OnNode(net[0], [&] { return net[0].Request(kAsk, net[1].NetAddress(), "q", 10s); });
  ASSERT_TRUE(net.Advance(0s));
  EXPECT_EQ(hops.load(), 30);
  ASSERT_TRUE(answer->has_value());
  ASSERT_TRUE(**answer);
  EXPECT_EQ(***answer, "re:q");
  EXPECT_EQ(net.Clock().Now(), start);

  // An offline node answers nothing: the request waits out its time on the clock.
  net.SetOnline(1, false);
  answer = OnNode(net[0], [&] { return net[0].Request(kAsk, net[1].NetAddress(), "q", 10s); });
  ASSERT_TRUE(net.Advance(9900ms));
  EXPECT_FALSE(answer->has_value());
  ASSERT_TRUE(net.Advance(100ms));
  ASSERT_TRUE(answer->has_value());
  ASSERT_FALSE(**answer);
  EXPECT_EQ((**answer).error(), quellnet::config::ERROR_wait_msg_timeout);
  EXPECT_EQ((**answer).error().Text(), "wait message timeout");
  EXPECT_EQ(net[1].Multicast(kRelay, "0"), quellnet::config::ERROR_offline);
  // Back online, it answers again.
  net.SetOnline(1, true);
  answer = OnNode(net[0], [&] { return net[0].Request(kAsk, net[1].NetAddress(), "r", 10s); });
  ASSERT_TRUE(net.Advance(0s));
  ASSERT_TRUE(answer->has_value() && **answer);
  EXPECT_EQ(***answer, "re:r");
}

}  // namespace
}  // namespace wuzo_chain::mining::testing
