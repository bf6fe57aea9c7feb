/*
 * Builds a single in-memory chain node that can make, import and serve blocks, and a fake peer
 * network that answers sync requests out of such nodes. A Node ties store, schedule and counting
 * into one ChainCore; the genesis block goes in first, then blocks pass from Produce to Import.
 * Peers sends a request to the responders of the registered core unless a hook gives the answer,
 * and MakeSync joins a node to that network. Both parts work on the calling thread, and a mutex
 * guards the state of Peers.
 */
#include "wuzo_chain/mining/sync_testing.h"

#include <gtest/gtest.h>

#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block_store.h"
#include "wuzo_chain/mining/chain.h"
#include "wuzo_chain/mining/counting.h"
#include "wuzo_chain/mining/import.h"
#include "wuzo_chain/mining/node_state.h"
#include "wuzo_chain/mining/reward.h"
#include "wuzo_chain/mining/round_reward.h"
#include "wuzo_chain/mining/sync_responders.h"
#include "wuzo_chain/mining/testing/state_digest.h"
#include "wuzo_chain/mining/transaction_pay.h"

namespace wuzo_chain::mining::synctest {

namespace {

namespace cfg = wuzo_chain::config;

std::string Puk(uint8_t seed) {
  auto kp = testing::KeyFromSeed(seed);
  return std::string(kp.publicKey.begin(), kp.publicKey.end());
}

// Signs input 0 with the key of seed, then clears and rebuilds the hash, so the hash the block
// head lists is one made after signing. ASSERT_TRUE leaves just this helper; the caller goes on
// after a failed signature with the test marked as failed.
template <class T>
void SignWith(T& t, uint8_t seed) {
  auto kp = testing::KeyFromSeed(seed);
  auto sig = t.GetSign(kp.privateKey, 0);
  ASSERT_TRUE(sig);
  t.SetSign(0, *sig);
  t.GetHash().clear();
  t.BuildHash();
}

}  // namespace

Node::Node(ManualClock& c, std::shared_ptr<platform::leveldb::MemEnv> mem) : clock(c) {
  testing::TestNodeOptions o;
  // Produce relies on these seeds: address 1 is the witness, 2 pays and 3 receives.
  o.seeds = {1, 2, 3};
  o.memEnv = std::move(mem);
  auto n = testing::TestNode::Make(clock, clock, o);
  EXPECT_TRUE(n) << n.error().Text();
  node = std::move(*n);
  node->Context().Settings().DisableSnapshot.store(true);
  node->State().witAndRoleRewardSet = std::make_shared<WitAndRoleRewardSet>();
  count.reset(new CountEnv{node->Env(), *chain().Balance, node->Context().Clock(),
                           node->Context().Tasks(), &node->Context().Names(), &node->State(),
                           &node->Context().Cvm()});
  ScheduleContext ctx;
  ctx.Settings = &node->Context().Settings();
  ctx.Keystore = node->Env().Keystore();
  ctx.State = &node->State();
  wc = WitnessChain::Make(chain(), std::move(ctx));
  core.reset(new ChainCore{node->Env(), node->State(), chain(), *wc, *count, clock,
                           &node->Context().TxCheckCond()});
  // Uses the same settings as MakeGenesis, so the schedule and the genesis block agree on witness,
  // deposit and time. The group has to be there before a block can be placed in it.
  MakeFirstGroup(*core, Genesis());
}

// Goes from user to used: core was built on wc, and wc on the chain inside node.
Node::~Node() {
  core.reset();
  wc.reset();
  node.reset();
}

GenesisSettings Node::Genesis() {
  GenesisSettings g;
  g.firstWitnessPuk = Puk(1);
  g.firstWitnessDeposit = 100;
  // The clock's starting point in whole seconds, which keeps the genesis time from lying ahead of
  // the node's clock.
  g.time = std::chrono::duration_cast<std::chrono::seconds>(ManualClock::kStart).count();
  Vout v;
  v.Value = 1'000'000'000'000;
  v.Address = testing::FakeKeystore("WZ", std::string(testing::kTestPassword)).Addr(2);
  g.initialBalances = {v};
  return g;
}

BlockHeadVORef Node::MakeGenesis() {
  auto g1 = BuildGenesisBlock(*core, Genesis());
  EXPECT_TRUE(g1) << g1.error().Text();
  EXPECT_FALSE(ImportGenesis(*g1));
  return *g1;
}

Error Node::ImportGenesis(const BlockHeadVORef& g1) { return ImportGenesisBlock(*core, g1); }

// Makes the next block without importing it, so two calls with no Import between them build on the
// same parent. The block takes the first slot of the group after its parent's, which gives a group
// one block. A value of 0 leaves the payment out. The genesis block must have been imported, or
// there is no parent.
BlockHeadVORef Node::Produce(uint64_t value) {
  auto [w, counted] = GetLastBlock(*wc);
  Block* prev = counted;
  if (prev) {
    // The newest counted block can lie behind blocks that are placed but not yet counted. With
    // block 4 counted and 5 and 6 placed, the walk ends at 6 and the new block gets height 7.
    for (WitnessSmallGroup* e = prev->Witness->Group; e; e = e->NextGroup) {
      for (auto& s : e->Witness) {
        if (s->Block && s->Block->Height > prev->Height) prev = s->Block.get();
      }
    }
  }
  EXPECT_TRUE(prev);
  WitnessSmallGroup* g = prev->Witness->Group->NextGroup;
  EXPECT_TRUE(g);
  Witness* slot = g->Witness.front().get();
  AddressCoin self = node->Keystore().Addr(1);
  auto b = std::make_shared<BlockHeadVO>();
  b->BH = std::make_shared<BlockHead>();
  BlockHead& h = *b->BH;
  h.Height = prev->Height + 1;
  h.GroupHeight = g->Height;
  h.Previousblockhash = prev->Id;
  h.Time = slot->CreateBlockTime;
  h.Witness = self;
  std::vector<TxRef> txs;
  // The first block of a new big group carries the reward for the parent's big group, worked out
  // up to the parent. It is added before the payment and so stands first in the block.
  if (slot->WitnessBigGroup != prev->Witness->WitnessBigGroup) {
    auto total = CalculateBlockRewardAndWitnesses(*core, *prev->Witness->WitnessBigGroup, *prev);
    EXPECT_TRUE(total);
    auto outs = BuildRewardVoutsV3(*core, *prev->Witness->WitnessBigGroup, *total, prev->Id);
    TxBase rb;
    rb.Type = cfg::Wallet_tx_type_mining;
    rb.Vin_total = 1;
    rb.Vin.emplace_back().Puk = Puk(1);
    rb.Vout = *MergeVouts(outs.first);
    rb.Vout_total = rb.Vout.size();
    rb.LockHeight = h.Height;
    auto r = std::make_shared<Tx_reward>(std::move(rb));
    r->AllReward = total->total;
    SignWith(*r, 1);
    txs.push_back(r);
  }
  if (value) {
    TxBase p;
    p.Type = cfg::Wallet_tx_type_pay;
    p.Vin_total = 1;
    Vin& in = p.Vin.emplace_back();
    in.Puk = Puk(2);
    // The nonce rises with each payment made, whether or not the earlier block was imported.
    in.Nonce = BigInt::FromUint64(++nonce);
    Vout& out = p.Vout.emplace_back();
    out.Value = value;
    out.Address = node->Keystore().Addr(3);
    p.Vout_total = 1;
    p.Gas = 1000;
    p.LockHeight = h.Height + 10;
    auto t = std::make_shared<Tx_Pay>(std::move(p));
    SignWith(*t, 2);
    txs.push_back(t);
  }
  // Hashes are taken after SignWith has rebuilt them and in the order of Txs. The merkle root
  // comes before the block hash, and the signature last, on the finished head.
  for (auto& t : txs) h.Tx.push_back(t->GetHash());
  h.NTx = txs.size();
  b->Txs = std::move(txs);
  h.BuildMerkleRoot();
  h.BuildBlockHash();
  EXPECT_FALSE(h.BuildSign(self, node->Keystore(), testing::kTestPassword));
  return b;
}

// Moves the clock up to the block's time when that lies ahead, and leaves it alone otherwise. A
// block timed 10 seconds ahead advances it by 10 seconds, which also fires the timers due by then.
Error Node::Import(const BlockHeadVORef& b) {
  int64_t now = clock.UnixSeconds();
  if (b->BH->Time > now) clock.Advance(std::chrono::seconds(b->BH->Time - now));
  return AddBlockOther(*core, b);
}

// Imports each block before making the next, since Produce builds on the highest placed one. The
// payments are worth 1 to n, so no block of the run goes without one.
std::vector<BlockHeadVORef> Node::Grow(int n) {
  std::vector<BlockHeadVORef> out;
  for (int i = 0; i < n; ++i) {
    auto b = Produce(static_cast<uint64_t>(i) + 1);
    Error err = Import(b);
    EXPECT_FALSE(err) << err.Text();
    out.push_back(b);
  }
  return out;
}

bool Node::Stored(const std::string& hash) { return Head(hash) != nullptr; }

// A failed load and a missing head both come out as null, which Stored reads as not stored.
BlockHeadRef Node::Head(const std::string& hash) {
  auto h = LoadBlockHeadByHash(main(), hash);
  return h ? *h : nullptr;
}

// Merges heads and transactions under their store keys, so the blocks of two nodes can be compared
// with one equality check.
std::map<std::string, std::string> Node::Blocks() {
  auto heads = main().WrapLevelDBPrekeyRange(cfg::DBKEY_BlockHead);
  auto txs = main().WrapLevelDBPrekeyRange(cfg::DBKEY_Block_tx);
  heads.insert(txs.begin(), txs.end());
  return heads;
}

std::string Node::Digest() { return testing::StateDigest(node->LevelTempDB()); }

// Adding an address again replaces its core. A null core makes a peer that is listed but answers
// with nothing. The core is not owned.
void Peers::Add(const AddressNet& addr, ChainCore* core) {
  std::lock_guard lock(mu_);
  nodes_[addr] = core;
}

std::vector<AddressNet> Peers::GetLogicNodes() {
  std::lock_guard lock(mu_);
  std::vector<AddressNet> out;
  for (auto& [a, _] : nodes_) out.push_back(a);
  return out;
}

// Works the answer out at once, so the timeout plays no part. The hook is asked first, and a hook
// that returns none lets the request through to the peer's responders. An unknown peer gives an
// empty answer, not an error.
Result<std::optional<std::string>> Peers::SendNeighborMsgWaitRequest(
    uint64_t msgid, const AddressNet& peer, const std::optional<std::string>& content, Duration) {
  Hook hook;
  std::function<void(uint64_t)> onAsk;
  ChainCore* core = nullptr;
  {
    // The hook and the callback are copied here and called after the lock is released, so they may
    // themselves call Asked, SetHook or Add.
    std::lock_guard lock(mu_);
    asked_[msgid]++;
    hook = hook_;
    onAsk = onAsk_;
    if (auto it = nodes_.find(peer); it != nodes_.end()) core = it->second;
  }
  if (onAsk) onAsk(msgid);
  const std::string payload = content.value_or(std::string());
  if (hook) {
    if (auto answer = hook(msgid, payload)) return *answer;
  }
  if (!core) return std::optional<std::string>();
  return AnswerSyncRequest(*core, msgid, payload);
}

// Counts requests the hook answered and those to unknown peers too; an id not yet asked for gives
// 0.
int Peers::Asked(uint64_t msgid) {
  std::lock_guard lock(mu_);
  return asked_[msgid];
}

void Peers::SetHook(Hook h) {
  std::lock_guard lock(mu_);
  hook_ = std::move(h);
}

void Peers::OnAsk(std::function<void(uint64_t)> f) {
  std::lock_guard lock(mu_);
  onAsk_ = std::move(f);
}

std::unique_ptr<SyncNode> MakeSync(Node& n, PeerNet& peers) {
  SyncContext net;
  net.Net = &peers;
  net.Clock = &n.clock;
  net.Settings = &n.node->Context().Settings();
  net.State = &n.node->State();
  net.LevelDB = &n.main();
  net.Registry = n.node->Env().Registry;
  auto s = std::unique_ptr<SyncNode>(new SyncNode{*n.core, net});
  s->tasks = &n.node->Context().Tasks();
  return s;
}

// Has the layout of AnswerHeightBlock, with the height starting at offset 8.
std::string HeightAnswer(uint64_t h) { return std::string(8, '\0') + utils::Uint64ToBytes(h); }

}  // namespace wuzo_chain::mining::synctest
