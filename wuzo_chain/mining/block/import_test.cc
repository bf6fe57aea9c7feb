#include "wuzo_chain/mining/block/import.h"

#include <gtest/gtest.h>
#include <leveldb/env.h>

#include <limits>
#include <map>

#include "platform/clock/testing/manual_clock.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/accounting/reward.h"
#include "wuzo_chain/mining/accounting/witness_backup.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/block_store_load.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/counting.h"
#include "wuzo_chain/mining/block/genesis.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/block/round_reward.h"
#include "wuzo_chain/mining/name/name.h"
#include "wuzo_chain/mining/testing/producer_node_testing.h"
#include "wuzo_chain/mining/testing/state_digest.h"
#include "wuzo_chain/mining/testing/test_node.h"
#include "wuzo_chain/mining/transaction/transaction_deposit_free_gas.h"

namespace wuzo_chain::mining {
namespace import_test {

namespace cfg = wuzo_chain::config;

std::shared_ptr<Tx_Pay> Pay(uint8_t from, uint64_t nonce, const AddressCoin& to, uint64_t value,
                            uint64_t lock) {
  auto t = testing::SignedPay(testing::KeyFromSeed(from), nonce, to, value, lock);
  EXPECT_TRUE(t);
  return t;
}

// A copy of t under another nonce: the same signed bytes, so a replay of its digest.
std::shared_ptr<Tx_Pay> WithNonce(Tx_Pay& t, uint64_t nonce) {
  auto copy = std::make_shared<Tx_Pay>(t.Base());
  copy->GetVin()[0].Nonce = BigInt::FromUint64(nonce);
  copy->GetHash().clear();
  copy->BuildHash();
  return copy;
}

// One node whose only witness is its own coinbase (seed 1), fed by a producer in the test.
class OneWitness : public testing::ProducerNode {
 public:
  explicit OneWitness(std::shared_ptr<platform::leveldb::MemEnv> mem = nullptr)
      : ProducerNode({.memEnv = std::move(mem)}) {}

  // Seed 2 holds the initial balance.
  GenesisSettings genesis() {
    Vout v;
    v.Value = 1'000'000'000'000;
    v.Address = addr(2);
    return ProducerNode::genesis({v});
  }
  void fund(uint8_t s, uint64_t v) { ASSERT_FALSE(ProducerNode::fund(addr(s), v)); }

  // A signed block for the next slot carrying the round reward and txs; with groupHeight, the
  // block goes in that group (a slot the schedule may not have yet) at time.
  BlockHeadVORef produce(std::vector<TxRef> txs, uint64_t groupHeight = 0, int64_t time = 0) {
    auto [slot, prev] = next();
    EXPECT_TRUE(slot);
    auto b = produceAt(groupHeight ? nullptr : slot, prev, std::move(txs), groupHeight, time);
    EXPECT_TRUE(b);
    return b;
  }
  void resign(BlockHeadVO& b) { EXPECT_FALSE(ProducerNode::resign(b)); }

  bool cached(const std::string& hash) {
    std::string key(cfg::DBKEY_BlockHead);
    key += hash;
    return node->State().TxCache.FindBlockHeadCache(key).second;
  }
};

TEST(Import, OneWitnessChainCountsEachBlockWhenTheNextArrives) {
  OneWitness n;
  n.fund(2, 1'000'000);
  ASSERT_FALSE(n.import(n.produce({})));
  EXPECT_EQ(n.chain().GetCurrentBlock(), 0u);
  ASSERT_FALSE(n.import(n.produce({Pay(2, 1, n.addr(3), 500, 100)})));
  ASSERT_FALSE(n.import(n.produce({Pay(2, 2, n.addr(3), 700, 100)})));
  // Block 2 is counted once block 3 is placed; block 3 waits for block 4.
  EXPECT_EQ(n.chain().GetCurrentBlock(), 2u);
  EXPECT_EQ(n.balance(3), 500u);
  ASSERT_FALSE(n.import(n.produce({})));
  EXPECT_EQ(n.chain().GetCurrentBlock(), 3u);
  EXPECT_EQ(n.balance(3), 1200u);
  EXPECT_EQ(n.balance(2), 1'000'000u - 1200 - 2000);
}

TEST(Import, RepeatsAndBlocksFromTheFuture) {
  OneWitness n;
  ASSERT_FALSE(n.import(n.produce({})));
  auto b2 = n.produce({});
  ASSERT_FALSE(n.import(b2));
  EXPECT_EQ(n.import(b2), ERROR_repeat_import_block);
  ASSERT_FALSE(n.import(n.produce({})));
  // Counted now: refused before any other step.
  EXPECT_EQ(n.import(b2), ERROR_repeat_import_block);
  EXPECT_EQ(ERROR_repeat_import_block.Text(), "Repeat import block");
  EXPECT_EQ(ERROR_fork_import_block.Text(),
            "The front block cannot be found, and the new block is discontinuous");

  auto late = n.produce({});
  late->BH->Time = n.clock.UnixSeconds() + 2;
  n.resign(*late);
  EXPECT_EQ(AddBlockOther(*n.core, late), cfg::ERROR_advanced_by_build_block);
  EXPECT_FALSE(n.stored(late->BH->Hash));
}

TEST(Import, ABlockAfterSlotsBeyondTheScheduleCatchesTheScheduleUp) {
  OneWitness n;
  ASSERT_FALSE(n.import(n.produce({})));
  ASSERT_FALSE(n.import(n.produce({})));
  WitnessSmallGroup* last = n.wc->LastGroup();
  uint64_t target = last->Height + 5;
  int64_t slot = last->Witness.back()->CreateBlockTime + 5;
  n.clock.Advance(std::chrono::seconds(slot - n.clock.UnixSeconds()));
  ASSERT_FALSE(n.import(n.produce({}, target, slot)));
  EXPECT_GE(n.wc->LastGroup()->Height, target);
  // The block before the gap was counted when the schedule was extended.
  EXPECT_EQ(n.chain().GetCurrentBlock(), 2u);
  // One group further than one block time allows is refused and adds no group.
  uint64_t groups = n.wc->LastGroup()->Height;
  int64_t lastSlot = n.wc->LastGroup()->Witness.back()->CreateBlockTime;
  auto far = n.produce({}, groups + 3, n.clock.UnixSeconds());
  ASSERT_LT(n.clock.UnixSeconds() + 1, lastSlot + 3);
  EXPECT_EQ(n.import(far), ERROR_fork_import_block);
  EXPECT_EQ(n.wc->LastGroup()->Height, groups);
}

TEST(Import, HostileBlocksLeaveStoreCacheAndScheduleAsTheyWere) {
  OneWitness n;
  n.fund(2, 1'000'000);
  n.fund(4, 3000);
  ASSERT_FALSE(n.import(n.produce({})));
  auto counted = Pay(2, 1, n.addr(3), 10, 1000);
  ASSERT_FALSE(n.import(n.produce({counted})));
  // Equal payments differ by more than their nonce: the replay digest leaves the nonce out.
  ASSERT_FALSE(n.import(n.produce({Pay(2, 2, n.addr(3), 20, 1000)})));
  ASSERT_EQ(n.chain().GetCurrentBlock(), 2u);  // counted's block is counted

  auto copyNextNonce = [&] { return WithNonce(*counted, 4); };
  struct Case {
    const char* name;
    std::function<BlockHeadVORef()> make;
    Error want;
  };
  // Seed 3 is funded and frozen: its mark lives in the temporary store.
  n.fund(3, 1'000'000);
  {
    const AddressCoin frozen = n.addr(3);
    ASSERT_TRUE(n.node->LevelTempDB()
                    .Set(std::string(cfg::DBKEY_address_tx_frozen) +
                             std::string(utils::Bytes2string(frozen.Bytes())),
                         "\x01")
                    .ok());
    ASSERT_TRUE(db::CheckAddressFrozenStatus(n.node->LevelTempDB(), frozen));
  }
  std::vector<Case> cases = {
      {"a transaction of a frozen address",
       [&] { return n.produce({Pay(3, 1, n.addr(2), 100, 1000)}); }, ERROR_import_block_illegal_tx},
      {"overspend in the second pay",
       [&] {
         return n.produce({Pay(4, 1, n.addr(3), 1000, 1000), Pay(4, 2, n.addr(3), 1000, 1000)});
       },
       ERROR_import_block_illegal_tx},
      {"a counted transaction again", [&] { return n.produce({counted}); },
       ERROR_import_block_illegal_tx},
      {"a pay copied with the next nonce", [&] { return n.produce({copyNextNonce()}); },
       ERROR_import_block_illegal_tx},
      {"a lower nonce", [&] { return n.produce({Pay(2, 1, n.addr(3), 11, 1000)}); },
       ERROR_import_block_illegal_tx},
      {"a nonce used earlier in the uncounted block",
       [&] { return n.produce({Pay(2, 2, n.addr(3), 12, 1000)}); }, ERROR_import_block_illegal_tx},
      {"an expired lock height", [&] { return n.produce({Pay(2, 3, n.addr(3), 13, 2)}); },
       ERROR_import_block_illegal_tx},
      {"group height 2^62",
       [&] {
         auto b = n.produce({});
         b->BH->GroupHeight = uint64_t{1} << 62;
         n.resign(*b);
         return b;
       },
       ERROR_fork_import_block},
      {"a transaction differing under a known id",
       [&] {
         auto t = Pay(2, 3, n.addr(3), 14, 1000);
         auto b = n.produce({t});
         t->GetVout()[0].Value = 999;  // its id stays
         return b;
       },
       ERROR_import_block_illegal_tx},
      {"a head carrying another block's hash",
       [&] {
         auto b = n.produce({});
         b->BH->Hash = n.next().second->Id;
         return b;
       },
       ErrSetWitnessBlock},
      {"a round's first block without its reward",
       [&] {
         auto b = n.produce({});
         b->Txs.erase(b->Txs.begin());
         n.resign(*b);
         return b;
       },
       ErrSetWitnessBlock},
      {"two rewards",
       [&] {
         auto b = n.produce({});
         auto r2 = std::make_shared<Tx_reward>(b->Txs[0]->Base());
         r2->Base().LockHeight += 1;
         EXPECT_TRUE(testing::SignTx(*r2, testing::KeyFromSeed(1)));
         b->Txs.push_back(r2);
         n.resign(*b);
         return b;
       },
       ErrSetWitnessBlock},
      {"a reward paying one unit more",
       [&] {
         auto b = n.produce({});
         auto r = std::make_shared<Tx_reward>(b->Txs[0]->Base());
         r->GetVout().back().Value += 1;
         EXPECT_TRUE(testing::SignTx(*r, testing::KeyFromSeed(1)));
         b->Txs[0] = r;
         n.resign(*b);
         return b;
       },
       ErrSetWitnessBlock},
      {"a head whose hash its bytes do not give",
       [&] {
         auto b = n.produce({});
         b->BH->Hash = std::string(40, 'x');
         return b;
       },
       ErrSetWitnessBlock},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    size_t groups = 0;
    for (WitnessSmallGroup* g = n.wc->WitnessGroup.get(); g; g = g->NextGroup) ++groups;
    auto [slot, prev] = n.next();
    auto b = cs.make();
    std::string hash = b->BH->Hash;
    Error err = n.import(b);
    EXPECT_TRUE(platform::error::Is(err, cs.want)) << err.Text();
    EXPECT_FALSE(slot->Block);
    size_t after = 0;
    for (WitnessSmallGroup* g = n.wc->WitnessGroup.get(); g; g = g->NextGroup) ++after;
    EXPECT_EQ(after, groups);
    if (hash != prev->Id) {
      EXPECT_FALSE(n.stored(hash));
      EXPECT_FALSE(n.cached(hash));
    }
  }
  // An honest block still passes, and the heights did not move.
  EXPECT_EQ(n.chain().HighestBlock.load(), 3u);
  ASSERT_FALSE(n.import(n.produce({Pay(2, 3, n.addr(3), 30, 1000)})));
  EXPECT_EQ(n.chain().GetCurrentBlock(), 3u);
}

AddressCoin A(uint8_t b) { return AddressCoin(std::vector<uint8_t>(24, b)); }

void RegisterName(OneWitness& n, const std::string& role, std::vector<AddressCoin> addrs) {
  name::Nameinfo info;
  info.Name = role;
  info.AddrCoins = std::move(addrs);
  std::string key(cfg::Name);
  key += role;
  ASSERT_FALSE(n.node->LevelTempDB().Set(key, *name::Proto(info)));
}

uint64_t Paid(const std::vector<Vout>& outs, const AddressCoin& a) {
  uint64_t s = 0;
  for (auto& o : outs) s += o.Address == a ? o.Value : 0;
  return s;
}

// The block placed last is noted from what its own checks kept while it stays uncounted: its
// ids, nonces, replay digests and spends still weigh on the next block, also after that block is
// refused, and not once the block is counted.
TEST(Import, TheUncountedBlockBeforeWeighsOnTheNext) {
  OneWitness n;
  n.fund(2, 1'000'000);
  n.fund(4, 3'100);  // 1'100 left after its pay of 1'000 and the gas
  ASSERT_FALSE(n.import(n.produce({})));
  auto paid = Pay(2, 1, n.addr(3), 10, 1000);
  auto b = n.produce({paid, Pay(4, 1, n.addr(3), 1000, 1000)});
  ASSERT_FALSE(n.import(b));
  ASSERT_LT(n.chain().GetCurrentBlock(), b->BH->Height);  // it waits uncounted
  auto again = [&] { return WithNonce(*paid, 2); };
  struct Case {
    const char* name;
    std::function<TxRef()> tx;
    std::string why;
  } cases[] = {
      {"the same pay", [&] { return paid; }, "repeated in the block's chain"},
      {"its signed bytes with the next nonce", again, "replayed in the block"},
      {"its nonce", [&] { return Pay(2, 1, n.addr(3), 11, 1000); },
       "nonce not above an earlier nonce"},
      {"more than its payer has left", [&] { return Pay(4, 2, n.addr(3), 200, 1000); },
       cfg::ERROR_not_enough.Text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxRef tx = c.tx();
    Error err = n.import(n.produce({tx}));
    EXPECT_TRUE(platform::error::Is(err, ERROR_import_block_illegal_tx)) << err.Text();
    EXPECT_NE(err.Text().find(utils::Hex(tx->GetHash()) + " " + c.why), std::string::npos)
        << err.Text();
  }
  ASSERT_FALSE(n.import(n.produce({Pay(4, 2, n.addr(3), 10, 1000)})));
  ASSERT_EQ(n.chain().GetCurrentBlock(), b->BH->Height);
  // Counted now: the stored record refuses the copy.
  Error err = n.import(n.produce({again()}));
  EXPECT_NE(err.Text().find("replayed signature"), std::string::npos) << err.Text();
  EXPECT_FALSE(n.import(n.produce({})));
  EXPECT_EQ(n.balance(3), 10u + 1000 + 10);
}

TEST(RoundReward, RolesTakeTheirSharesAndTheWitnessesTheRest) {
  OneWitness n;
  RegisterName(n, "team", {A(10)});
  RegisterName(n, "ecology", {A(11)});
  RegisterName(n, "operate", {A(12)});
  RegisterName(n, "divvy", {A(13)});
  RegisterName(n, "foundation", {A(14), A(15)});
  WitnessBigGroup g;
  RoundTotal t;
  t.total = 1'000'007;
  t.blockWitnesses = {A(20)};
  t.voteTotal = 0;
  auto [outs, labelled] = BuildRewardVoutsV3(*n.core, g, t, std::string(31, '\0') + "\x03");
  EXPECT_EQ(Paid(outs, A(10)), 100000u);
  EXPECT_EQ(Paid(outs, A(11)), 80000u);
  EXPECT_EQ(Paid(outs, A(12)), 40000u);
  EXPECT_EQ(Paid(outs, A(13)), 40000u);
  // Two addresses: the previous hash, 3, modulo 2 picks the second, on every node.
  EXPECT_EQ(Paid(outs, A(15)), 120000u);
  EXPECT_EQ(Paid(outs, A(14)), 0u);
  EXPECT_EQ(Paid(outs, A(20)), 620007u);
  ASSERT_EQ(labelled.size(), 6u);
  EXPECT_EQ(labelled[0].AddrStr, "team");
  EXPECT_EQ(labelled[5].AddrStr, "witness");
  auto again = BuildRewardVoutsV3(*n.core, g, t, std::string(31, '\0') + "\x03");
  EXPECT_EQ(again.first.size(), outs.size());
  EXPECT_EQ(Paid(again.first, A(15)), 120000u);
  auto other = BuildRewardVoutsV3(*n.core, g, t, std::string(31, '\0') + "\x04");
  EXPECT_EQ(Paid(other.first, A(14)), 120000u);
}

TEST(RoundReward, TwentyOneBlockWitnessesAndNineteenBackups) {
  OneWitness n;
  WitnessBigGroup g;
  RoundTotal t;
  t.total = 40'000'000;
  for (uint8_t i = 0; i < 21; ++i) {
    t.blockWitnesses.push_back(A(100 + i));
    auto w = std::make_shared<Witness>();
    w->Addr = std::make_shared<AddressCoin>(A(100 + i));
    g.Witnesses.push_back(w);
  }
  for (uint8_t i = 0; i < 30; ++i) {
    auto w = std::make_shared<Witness>();
    w->Addr = std::make_shared<AddressCoin>(A(200 + i));
    g.WitnessBackup.push_back(w);
  }
  auto [outs, labelled] = BuildRewardVoutsV3(*n.core, g, t, std::string(32, '\0'));
  EXPECT_EQ(outs.size(), 40u);
  EXPECT_GT(Paid(outs, A(218)), 0u);
  EXPECT_EQ(Paid(outs, A(219)), 0u);
  uint64_t sum = 0;
  for (auto& o : outs) sum += o.Value;
  EXPECT_EQ(sum, t.total);
}

TEST(Counting, ThresholdsAndTheFreeGasReset) {
  OneWitness n;
  ASSERT_FALSE(n.import(n.produce({})));
  // A group of three witnesses needs more than two blocks on the chain before counting.
  WitnessSmallGroup g;
  for (int i = 0; i < 3; ++i) g.Witness.push_back(std::make_shared<Witness>());
  Group chain;
  std::vector<std::unique_ptr<Block>> blocks;
  for (uint64_t h = 5; h < 8; ++h) {
    blocks.push_back(std::make_unique<Block>());
    blocks.back()->Height = h;
    blocks.back()->Id = "missing" + std::to_string(h);
  }
  chain.Blocks = {blocks[0].get(), blocks[1].get()};
  CountBlockCustom(*n.core, g, chain);
  EXPECT_EQ(n.chain().GetCurrentBlock(), 0u);
  // Unloadable blocks stay uncounted.
  chain.Blocks.push_back(blocks[2].get());
  CountBlockCustom(*n.core, g, chain);
  EXPECT_FALSE(blocks[0]->isCount.load());
  // Without a built chain, counting changes nothing.
  CountBlock(*n.core, g);
  EXPECT_FALSE(g.IsCount.load());

  auto item = std::make_shared<DepositFreeGasItem>();
  item->LimitCount.store(1);
  n.chain().Balance->freeGasAddrSet.Store("a", item);
  n.chain().SetCurrentBlock(86401, "x");
  ResetDepositFreeGasCount(*n.core);
  EXPECT_EQ(item->LimitCount.load(), 1u);
  n.chain().SetCurrentBlock(86400, "x");
  ResetDepositFreeGasCount(*n.core);
  EXPECT_EQ(item->LimitCount.load(), cfg::DepositFreeGasLimitCount);
}

TEST(Import, SevenHundredBlocksReplayFromTheStoreToTheSameState) {
  std::shared_ptr<platform::leveldb::MemEnv> mem;
  std::map<uint64_t, std::string> digests;  // counted height → state digest
  int64_t end = 0;
  {
    OneWitness a;
    auto g1 = BuildGenesisBlock(*a.core, a.genesis());
    ASSERT_TRUE(g1) << g1.error().Text();
    ASSERT_FALSE(ImportGenesisBlock(*a.core, *g1));
    EXPECT_EQ(a.balance(2), 1'000'000'000'000u);
    for (uint64_t i = 2; i <= 700; ++i) {
      auto b = a.produce({Pay(2, i - 1, a.addr(3), i, i + 10)});
      auto err = a.import(b);
      ASSERT_FALSE(err) << i << " " << err.Text();
      // Only the heights the restarted node may come back to are compared.
      if (a.chain().GetCurrentBlock() >= 698) {
        digests[a.chain().GetCurrentBlock()] = testing::StateDigest(a.node->LevelTempDB());
      }
    }
    ASSERT_EQ(a.chain().GetCurrentBlock(), 699u);
    EXPECT_EQ(a.balance(3), 699u * 700 / 2 - 1);
    // The schedule keeps a bounded history.
    size_t kept = 0;
    for (WitnessSmallGroup* g = a.wc->LastGroup(); g; g = g->PreGroup.get()) ++kept;
    EXPECT_LT(kept, 400u);
    auto st = GetWitnessStatus(*a.core);
    EXPECT_TRUE(st.candidate);
    EXPECT_TRUE(st.scheduled);
    EXPECT_EQ(st.addr, a.addr(1));
    EXPECT_EQ(GetAddrState(*a.core, a.addr(1)), 1);
    EXPECT_EQ(GetAddrState(*a.core, a.addr(3)), 4);
    end = a.clock.UnixSeconds();
    mem = a.node->MemEnv();
  }
  // The temporary store starts empty on every start.
  std::vector<std::string> files;
  ASSERT_TRUE(mem->get()->GetChildren("/node/wallet/temp", &files).ok());
  for (auto& f : files) (void)mem->get()->RemoveFile("/node/wallet/temp/" + f);

  OneWitness b(mem);
  b.clock.Advance(std::chrono::seconds(end - b.clock.UnixSeconds()));
  ASSERT_FALSE(LoadGenesisFromStore(*b.core));
  ASSERT_FALSE(LoadBlockChain(*b.core));
  uint64_t h = b.chain().GetCurrentBlock();
  EXPECT_GE(h, 698u);
  ASSERT_TRUE(digests.contains(h));
  EXPECT_EQ(testing::StateDigest(b.node->LevelTempDB()), digests[h]);
}

}  // namespace import_test
}  // namespace wuzo_chain::mining
