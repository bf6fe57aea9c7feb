#pragma once

// A chain node whose only witness is its own coinbase (seed 1), fed by a producer outside it:
// blocks built and signed by hand, each for the next slot of the node's schedule, with the
// round reward the node expects. Senders come from byte seeds or from numbered keys, so a
// block can carry thousands of payments from distinct senders.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "keystore/adapter/crypto/crypto.h"
#include "platform/clock/testing/manual_clock.h"
#include "platform/crypto/ed25519.h"
#include "wuzo_chain/config/config.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/accounting/reward.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/counting.h"
#include "wuzo_chain/mining/block/genesis.h"
#include "wuzo_chain/mining/block/import.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/block/round_reward.h"
#include "wuzo_chain/mining/testing/test_node.h"

namespace wuzo_chain::mining::testing {

inline constexpr int64_t kProducerT0 = 1'767'225'600;  // the manual clock's start

// A sender's key: numbered keys never meet the byte-seed keys of the fake key store.
inline platform::crypto::Ed25519KeyPair SenderKey(uint32_t i) {
  std::array<uint8_t, 32> s;
  s.fill(0xA5);
  for (int k = 0; k < 4; ++k) s[k] = static_cast<uint8_t>(i >> (8 * k));
  return platform::crypto::Ed25519FromSeed(s);
}

inline std::string PukOf(const platform::crypto::Ed25519KeyPair& kp) {
  return std::string(kp.publicKey.begin(), kp.publicKey.end());
}

// Signs input 0 and gives the transaction its id; false when signing failed.
template <class T>
bool SignTx(T& t, const platform::crypto::Ed25519KeyPair& kp) {
  auto sig = t.GetSign(kp.privateKey, 0);
  if (!sig) return false;
  t.SetSign(0, *sig);
  t.GetHash().clear();
  t.BuildHash();
  return true;
}

inline std::shared_ptr<Tx_Pay> SignedPay(const platform::crypto::Ed25519KeyPair& from,
                                         uint64_t nonce, const AddressCoin& to, uint64_t value,
                                         uint64_t lock, uint64_t gas = 1000) {
  TxBase b;
  b.Type = config::Wallet_tx_type_pay;
  b.Vin_total = 1;
  Vin& in = b.Vin.emplace_back();
  in.Puk = PukOf(from);
  in.Nonce = BigInt::FromUint64(nonce);
  Vout& out = b.Vout.emplace_back();
  out.Value = value;
  out.Address = to;
  b.Vout_total = 1;
  b.Gas = gas;
  b.LockHeight = lock;
  auto t = std::make_shared<Tx_Pay>(std::move(b));
  if (!SignTx(*t, from)) return nullptr;
  return t;
}

struct ProducerNodeOptions {
  // The stores' in-memory file system (a restart passes the old one); a new one unless given.
  std::shared_ptr<platform::leveldb::MemEnv> memEnv = nullptr;
  // A directory on disk for the stores instead of memory.
  std::string dataDir = {};
  // What starts the node's tasks: the manual clock, which keeps every thread till it ends, unless
  // given; it outlives the node.
  platform::clock::TaskStarter* tasks = nullptr;
  // A clock shared with other nodes, which outlives the node; the node's own unless given.
  platform::clock::testing::ManualClock* clock = nullptr;
};

class ProducerNode {
 public:
  explicit ProducerNode(ProducerNodeOptions opts = {})
      : clock(opts.clock ? *opts.clock : ownClock_) {
    if (!opts.dataDir.empty()) {
      // The stores open their own directories only; the settings name them once made.
      error = config::Init();
      if (error) return;
      std::error_code ec;
      for (const std::string& rel : {config::DB_path, config::DB_path_temp}) {
        std::filesystem::create_directories(std::filesystem::path(opts.dataDir) / rel, ec);
      }
    }
    TestNodeOptions o;
    o.seeds = {1, 2, 3, 4};
    o.memEnv = std::move(opts.memEnv);
    o.dataDir = std::move(opts.dataDir);
    auto n = TestNode::Make(clock, opts.tasks ? *opts.tasks : clock, o);
    if (!n) {
      error = n.error();
      return;
    }
    node = std::move(*n);
    node->Context().Settings().DisableSnapshot.store(true);
    node->State().witAndRoleRewardSet = std::make_shared<WitAndRoleRewardSet>();
    ScheduleContext ctx;
    ctx.Settings = &node->Context().Settings();
    ctx.Keystore = node->Env().Keystore();
    ctx.State = &node->State();
    wc = WitnessChain::Make(chain(), std::move(ctx));
    attach();
    MakeFirstGroup(*core, genesis());
  }
  ProducerNode(const ProducerNode&) = delete;
  ProducerNode& operator=(const ProducerNode&) = delete;
  ~ProducerNode() {
    core.reset();
    count.reset();
    wc.reset();
    node.reset();
  }

  // The accounting and the core over the chain's current balance manager, which a restored
  // snapshot replaces.
  void attach() {
    core.reset();
    count.reset(new CountEnv{node->Env(), chain().Balance, node->Context().Clock(),
                             node->Context().Tasks(), &node->Context().Names(), &node->State(),
                             &node->Context().Cvm()});
    core.reset(new ChainCore{node->Env(), node->State(), chain(), *wc, *count, clock,
                             &node->Context().TxCheckCond()});
  }

  // Imports block 1: the given one of another node, so that both hold one chain, or a new one
  // paying initialBalance to seed 2. False when it was refused.
  bool startChain(BlockHeadVORef given = nullptr, uint64_t initialBalance = 1'000'000'000'000) {
    if (!given) {
      Vout v;
      v.Value = initialBalance;
      v.Address = addr(2);
      auto b1 = BuildGenesisBlock(*core, genesis({v}));
      if (!b1) return false;
      given = *b1;
    }
    block1 = given;
    return !ImportGenesisBlock(*core, given);
  }

  // The first witness with a deposit of 100, and the initial balances of block 1.
  GenesisSettings genesis(std::vector<Vout> initial = {}) {
    GenesisSettings g;
    g.firstWitnessPuk = PukOf(KeyFromSeed(1));
    g.firstWitnessDeposit = 100;
    g.time = kProducerT0;
    g.initialBalances = std::move(initial);
    return g;
  }

  Chain& chain() { return node->LongChain(); }
  AddressCoin addr(uint8_t s) { return node->Keystore().Addr(s); }
  AddressCoin addrOf(const platform::crypto::Ed25519KeyPair& kp) {
    return keystore::adapter::crypto::BuildAddr(node->Env().AddrPre(), kp.publicKey);
  }
  Error fund(const AddressCoin& a, uint64_t v) {
    return db::SetNotSpendBalance(node->LevelTempDB(), a, v);
  }
  uint64_t balance(const AddressCoin& a) {
    return db::GetNotSpendBalance(node->LevelTempDB(), a).second;
  }
  uint64_t balance(uint8_t seed) { return balance(addr(seed)); }

  // The slot the next block goes in and the newest placed block, counted or not.
  std::pair<Witness*, Block*> next() {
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

  // A signed block for the next slot carrying the round reward, when one is due, and txs; null
  // when the schedule has no next slot.
  BlockHeadVORef produce(std::vector<TxRef> txs) {
    auto [slot, prev] = next();
    return produceAt(slot, prev, std::move(txs));
  }

  // The same for a chosen slot following prev (none for block 1), as a forking producer would.
  // Without a slot, a block for the group of groupHeight at time, which the schedule may not
  // have yet; it carries the round reward.
  BlockHeadVORef produceAt(Witness* slot, Block* prev, std::vector<TxRef> txs,
                           uint64_t groupHeight = 0, int64_t time = 0) {
    if (slot ? !slot->Group : !groupHeight) return nullptr;
    auto b = std::make_shared<BlockHeadVO>();
    b->BH = std::make_shared<BlockHead>();
    BlockHead& h = *b->BH;
    h.Height = prev ? prev->Height + 1 : 1;
    h.GroupHeight = slot ? slot->Group->Height : groupHeight;
    h.Previousblockhash = prev ? prev->Id : std::string();
    h.Time = h.Height == 1 ? kProducerT0 : slot ? slot->CreateBlockTime : time;
    h.Witness = addr(1);
    if (prev && (!slot || slot->WitnessBigGroup != prev->Witness->WitnessBigGroup)) {
      auto total = CalculateBlockRewardAndWitnesses(*core, *prev->Witness->WitnessBigGroup, *prev);
      if (!total) return nullptr;
      auto outs = BuildRewardVoutsV3(*core, *prev->Witness->WitnessBigGroup, *total, prev->Id);
      auto merged = MergeVouts(outs.first);
      if (!merged) return nullptr;
      TxBase rb;
      rb.Type = config::Wallet_tx_type_mining;
      rb.Vin_total = 1;
      rb.Vin.emplace_back().Puk = PukOf(KeyFromSeed(1));
      rb.Vout = *merged;
      rb.Vout_total = rb.Vout.size();
      rb.LockHeight = h.Height;
      auto r = std::make_shared<Tx_reward>(std::move(rb));
      r->AllReward = total->total;
      if (!SignTx(*r, KeyFromSeed(1))) return nullptr;
      txs.insert(txs.begin(), r);
    }
    b->Txs = std::move(txs);
    if (resign(*b)) return nullptr;
    return b;
  }

  // Advances the clock to the block's time when it lies ahead, then imports it.
  Error import(const BlockHeadVORef& b) {
    int64_t now = clock.UnixSeconds();
    if (b->BH->Time > now) clock.Advance(std::chrono::seconds(b->BH->Time - now));
    return AddBlockOther(*core, b);
  }

  // Signs a changed head under a fresh hash, its transaction list taken from the bundle.
  Error resign(BlockHeadVO& b) {
    b.BH->Tx.clear();
    for (auto& t : b.Txs) b.BH->Tx.push_back(t->GetHash());
    b.BH->NTx = b.Txs.size();
    b.BH->Hash.clear();
    b.BH->BuildMerkleRoot();
    b.BH->BuildBlockHash();
    return b.BH->BuildSign(addr(1), node->Keystore(), kTestPassword);
  }

  bool stored(const std::string& hash) {
    return LoadBlockHeadByHash(node->LevelDB(), hash).has_value();
  }

  Error error;  // why the node could not be made

 private:
  platform::clock::testing::ManualClock ownClock_;

 public:
  platform::clock::testing::ManualClock& clock;
  BlockHeadVORef block1;  // set by startChain
  std::unique_ptr<TestNode> node;
  std::unique_ptr<CountEnv> count;
  std::shared_ptr<WitnessChain> wc;
  std::unique_ptr<ChainCore> core;
};

}  // namespace wuzo_chain::mining::testing
