// Co-signing on the producing network: rounds whose co-signatures come late, and what a
// co-signer keeps of its signatures across a restart.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/import.h"
#include "wuzo_chain/mining/consensus/cosign.h"
#include "wuzo_chain/mining/consensus/production.h"
#include "wuzo_chain/mining/testing/producing_network.h"

namespace wuzo_chain::mining {
namespace {

using testing::ProducingNetwork;

// Every online node holds the same head at every height up to the lowest counted one.
void ExpectSameHeads(ProducingNetwork& pn) {
  testing::ChainNetwork& net = *pn.net;
  uint64_t top = UINT64_MAX;
  for (int i = 0; i < net.Size(); ++i) {
    if (net[i].Online()) top = std::min(top, net[i].Height());
  }
  for (uint64_t h = 1; h <= top; ++h) {
    auto want = pn.Head(0, h);
    ASSERT_TRUE(want) << h;
    for (int i = 1; i < net.Size(); ++i) {
      if (!net[i].Online()) continue;
      auto got = pn.Head(i, h);
      ASSERT_TRUE(got) << i << " " << h;
      EXPECT_EQ(got->Hash, want->Hash) << i << " " << h;
    }
  }
}

TEST(CosignNetwork, SlowRoundsLeaveNothingThatStopsTheChain) {
  struct Case {
    const char* name;
    int witnesses;
    int down;  // a witness offline throughout, or none
    // Each chain message arrives within this much of the clock; a run per seed.
    platform::clock::Duration latency;
    int seeds;
  };
  // With varying delays a producer left waiting on the silent witness, once a co-signer refused
  // its block, kept every block of the others unplaced meanwhile, and so refused their next
  // ones in turn: in about one run in ten the chain then stood still for good.
  const Case cases[] = {
      {"three witnesses", 3, -1, {}, 1},
      {"four witnesses, one down", 4, 3, {}, 1},
      {"three witnesses, varying delays", 3, -1, std::chrono::milliseconds(300), 4},
      {"four witnesses, one down, varying delays", 4, 3, std::chrono::milliseconds(300), 16},
  };
  for (const Case& c : cases) {
    for (int seed = 1; seed <= c.seeds; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      testing::ChainNetworkOptions o;
      o.nodes = c.witnesses;
      o.witnesses = c.witnesses;
      ProducingNetwork pn(o);
      ASSERT_FALSE(pn.Failure()) << pn.Failure().Text();
      testing::ChainNetwork& net = *pn.net;
      net.SetLatency(c.latency, static_cast<uint64_t>(seed));
      ASSERT_TRUE(net.Advance(std::chrono::seconds(5)));
      ASSERT_GT(pn[0].LongChain().HighestBlock.load(), 1u);
      if (c.down >= 0) net.SetOnline(c.down, false);

      // Witness 1's answers come 1.9 s late for 30 slots of a second each.
      pn.Part(1).SetAnswerDelay(std::chrono::milliseconds(1900));
      ASSERT_TRUE(net.Advance(std::chrono::seconds(30)));
      pn.Part(1).SetAnswerDelay(platform::clock::Duration::zero());
      // The rounds still under way end first.
      ASSERT_TRUE(net.Advance(std::chrono::seconds(2)));

      const uint64_t before = pn[0].Height();
      ASSERT_TRUE(net.Advance(std::chrono::seconds(60)));
      EXPECT_GE(pn[0].Height(), before + 30);
      // What is still on its way arrives before the nodes are compared.
      net.SetLatency(platform::clock::Duration::zero());
      ASSERT_TRUE(net.Advance(std::chrono::seconds(1)));
      EXPECT_TRUE(pn.AdvanceUntil(ProducingNetwork::kCatchUp, [&] { return net.SameHeights(); }));
      EXPECT_TRUE(net.SameDigests());
      ExpectSameHeads(pn);
    }
  }
}

TEST(CosignNetwork, AWitnessWaitingOnASilentOneStillCoSignsOnBlocksThatCameMeanwhile) {
  testing::ChainNetworkOptions o;
  o.nodes = 4;
  o.witnesses = 4;
  ProducingNetwork pn(o);
  ASSERT_FALSE(pn.Failure()) << pn.Failure().Text();
  testing::ChainNetwork& net = *pn.net;
  ASSERT_TRUE(net.Advance(std::chrono::seconds(5)));
  net.SetOnline(3, false);
  ASSERT_TRUE(net.Advance(std::chrono::seconds(2)));

  // Witness 1 refuses witness 0's next head: witness 0 then waits the whole answer wait for
  // witness 3 with its work-mode lock, and the blocks of the others wait on its node meanwhile.
  // Shared with the handler, which the network may still call while it goes down.
  auto refused = std::make_shared<std::atomic<bool>>(false);
  const AddressCoin producer0 = pn[0].Coinbase();
  Cosigner* cosigner1 = pn.Part(1).cosigner.get();
  ChainCore* core1 = &pn[1].Core();
  pn[1].Handle(MSGID_multicast_blockhead_sign,
               [refused, producer0, cosigner1, core1](const auto&, const std::string& content) {
                 auto b = ParseBlockHeadVOProto(&content, core1->env.Registry);
                 if (b && *b && (*b)->BH->Witness == producer0 && !refused->exchange(true)) {
                   return std::optional<std::string>();
                 }
                 std::string a = cosigner1->Receive(content);
                 return a.empty() ? std::nullopt : std::optional<std::string>(std::move(a));
               });
  EXPECT_TRUE(pn.AdvanceUntil(std::chrono::seconds(10), [&] { return refused->load(); }));
  const uint64_t before = pn[1].LongChain().HighestBlock.load();
  // Witness 0's wait is not over yet: the others' blocks need its signature, on parents it has
  // not placed.
  ASSERT_TRUE(net.Advance(std::chrono::seconds(8)));
  EXPECT_GE(pn[1].LongChain().HighestBlock.load(), before + 4);
  ASSERT_TRUE(net.Advance(std::chrono::seconds(10)));
  EXPECT_TRUE(pn.AdvanceUntil(ProducingNetwork::kCatchUp, [&] { return net.SameHeights(); }));
  EXPECT_TRUE(net.SameDigests());
  ExpectSameHeads(pn);
}

TEST(CosignNetwork, SignatureRecordsGoOnceTheirHeightIsCounted) {
  ProducingNetwork pn;
  ASSERT_FALSE(pn.Failure()) << pn.Failure().Text();
  testing::ChainNetwork& net = *pn.net;
  ASSERT_TRUE(net.Advance(std::chrono::seconds(30)));
  for (int i = 0; i < net.Size(); ++i) {
    SCOPED_TRACE(i);
    const uint64_t counted = pn[i].Height();
    ASSERT_GE(counted, 20u);
    // Each node co-signed about two blocks of three; a co-signer forgets at each request what
    // was counted by then, a block or two before the last.
    auto records = ReadCosignRecords(pn[i].Node().LevelDB());
    EXPECT_FALSE(records.empty());
    EXPECT_LE(records.size(), 4u);
    for (const CosignRecord& r : records) EXPECT_GT(r.height + 3, counted) << r.height;
  }
}

}  // namespace
}  // namespace wuzo_chain::mining
