#pragma once

// A test node whose only witness is its own coinbase (seed 1), with a producer in the test: it
// builds the next block of the schedule (reward, then the given transactions), signs it and
// imports it as a received block. Several may share one genesis and so one state.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "platform/clock/testing/manual_clock.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/chain.h"
#include "wuzo_chain/mining/counting.h"
#include "wuzo_chain/mining/genesis.h"
#include "wuzo_chain/mining/import.h"
#include "wuzo_chain/mining/node_state.h"
#include "wuzo_chain/mining/reward.h"
#include "wuzo_chain/mining/round_reward.h"
#include "wuzo_chain/mining/testing/test_node.h"

namespace wuzo_chain::mining::testing {

inline constexpr int64_t kOneWitnessT0 = 1'767'225'600;  // the manual clock's start

inline std::string SeedPuk(uint8_t seed) {
  auto kp = KeyFromSeed(seed);
  return std::string(kp.publicKey.begin(), kp.publicKey.end());
}

template <class T>
void SignWithSeed(T& t, uint8_t seed) {
  auto kp = KeyFromSeed(seed);
  auto sig = t.GetSign(kp.privateKey, 0);
  ASSERT_TRUE(sig);
  t.SetSign(0, *sig);
  t.GetHash().clear();
  t.BuildHash();
}

class OneWitnessNode {
 public:
  // With mem, the node opens the stores another node left there.
  explicit OneWitnessNode(std::shared_ptr<platform::leveldb::MemEnv> mem = nullptr) {
    TestNodeOptions o;
    o.seeds = {1, 2, 3, 4};
    o.memEnv = std::move(mem);
    auto n = TestNode::Make(clock, clock, o);
    EXPECT_TRUE(n) << n.error().Text();
    node = std::move(*n);
    node->Context().Settings().DisableSnapshot.store(true);
    node->State().witAndRoleRewardSet = std::make_shared<WitAndRoleRewardSet>();
    ScheduleContext ctx;
    ctx.Settings = &node->Context().Settings();
    ctx.Keystore = node->Env().Keystore();
    ctx.State = &node->State();
    wc = WitnessChain::Make(chain(), std::move(ctx));
    Attach();
    MakeFirstGroup(*core, Genesis());
  }
  ~OneWitnessNode() {
    core.reset();
    count.reset();
    wc.reset();
    node.reset();
  }

  // The accounting and the core over the chain's current balance manager, which a restored
  // snapshot replaces.
  void Attach() {
    core.reset();
    count.reset(new CountEnv{node->Env(), *chain().Balance, node->Context().Clock(),
                             node->Context().Tasks(), &node->Context().Names(), &node->State(),
                             &node->Context().Cvm()});
    core.reset(new ChainCore{node->Env(), node->State(), chain(), *wc, *count, clock,
                             &node->Context().TxCheckCond()});
  }

  // Seed 2 holds the initial balance.
  static GenesisSettings Genesis() {
    GenesisSettings g;
    g.firstWitnessPuk = SeedPuk(1);
    g.firstWitnessDeposit = 100;
    g.time = kOneWitnessT0;
    return g;
  }
  // Block 1, paying initialBalance to seed 2; or the given block 1 of another node, so that
  // both hold one chain.
  void StartChain(BlockHeadVORef given = nullptr, uint64_t initialBalance = 1'000'000'000'000) {
    if (!given) {
      GenesisSettings g = Genesis();
      Vout v;
      v.Value = initialBalance;
      v.Address = addr(2);
      g.initialBalances = {v};
      auto b1 = BuildGenesisBlock(*core, g);
      ASSERT_TRUE(b1) << b1.error().Text();
      given = *b1;
    }
    block1 = given;
    ASSERT_FALSE(ImportGenesisBlock(*core, given));
  }

  Chain& chain() { return node->LongChain(); }
  AddressCoin addr(uint8_t s) { return node->Keystore().Addr(s); }
  uint64_t balance(uint8_t s) {
    return db::GetNotSpendBalance(node->LevelTempDB(), addr(s)).second;
  }

  // The slot the next block goes in and the block it follows.
  std::pair<Witness*, Block*> Next() {
    auto [w, last] = GetLastBlock(*wc);
    WitnessSmallGroup* g = wc->WitnessGroup.get();
    if (last) {
      for (WitnessSmallGroup* e = last->Witness->Group; e; e = e->NextGroup) {
        for (auto& s : e->Witness) {
          if (s->Block && s->Block->Height > last->Height) last = s->Block.get();
        }
      }
      g = last->Witness->Group->NextGroup;
    }
    return {g ? g->Witness.front().get() : nullptr, last};
  }

  // A signed block for the next slot: the round's reward when the slot opens a round, then txs.
  BlockHeadVORef Produce(std::vector<TxRef> txs) {
    auto [slot, prev] = Next();
    EXPECT_TRUE(slot);
    if (!slot) return nullptr;
    auto b = std::make_shared<BlockHeadVO>();
    b->BH = std::make_shared<BlockHead>();
    BlockHead& h = *b->BH;
    h.Height = prev ? prev->Height + 1 : 1;
    h.GroupHeight = slot->Group->Height;
    h.Previousblockhash = prev ? prev->Id : std::string();
    h.Time = h.Height == 1 ? kOneWitnessT0 : slot->CreateBlockTime;
    h.Witness = addr(1);
    if (prev && slot->WitnessBigGroup != prev->Witness->WitnessBigGroup) {
      auto total = CalculateBlockRewardAndWitnesses(*core, *prev->Witness->WitnessBigGroup, *prev);
      EXPECT_TRUE(total);
      auto outs = BuildRewardVoutsV3(*core, *prev->Witness->WitnessBigGroup, *total, prev->Id);
      TxBase rb;
      rb.Type = config::Wallet_tx_type_mining;
      rb.Vin_total = 1;
      rb.Vin.emplace_back().Puk = SeedPuk(1);
      rb.Vout = *MergeVouts(outs.first);
      rb.Vout_total = rb.Vout.size();
      rb.LockHeight = h.Height;
      auto r = std::make_shared<Tx_reward>(std::move(rb));
      r->AllReward = total->total;
      SignWithSeed(*r, 1);
      txs.insert(txs.begin(), r);
    }
    for (auto& t : txs) h.Tx.push_back(t->GetHash());
    h.NTx = txs.size();
    b->Txs = std::move(txs);
    h.BuildMerkleRoot();
    h.BuildBlockHash();
    EXPECT_FALSE(h.BuildSign(addr(1), node->Keystore(), kTestPassword));
    return b;
  }

  // The block as a received one, once the node's clock has reached its time.
  Error Import(const BlockHeadVORef& b) {
    int64_t now = clock.UnixSeconds();
    if (b->BH->Time > now) clock.Advance(std::chrono::seconds(b->BH->Time - now));
    return AddBlockOther(*core, b);
  }

  platform::clock::testing::ManualClock clock;
  BlockHeadVORef block1;
  std::unique_ptr<TestNode> node;
  std::unique_ptr<CountEnv> count;
  std::shared_ptr<WitnessChain> wc;
  std::unique_ptr<ChainCore> core;
};

}  // namespace wuzo_chain::mining::testing
