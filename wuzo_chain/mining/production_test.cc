/*
 * Runs block production from end to end on in-process nodes that share one manual clock. A Mesh
 * builds its Nodes, makes block 1 on one of them and imports it into all, after which a test
 * either advances the clock and lets slot tasks build, or calls BuildBlock itself on a slot. The
 * producer sends through its Node, which imports the block straight into its online peers and
 * hands co-signing requests to their co-signers. Tests then read the recorded multicasts, the
 * chain height and the work mode lock.
 */
#include "wuzo_chain/mining/production.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/clock/testing/manual_clock.h"
#include "record/runtime/record.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/chain.h"
#include "wuzo_chain/mining/cosign.h"
#include "wuzo_chain/mining/genesis.h"
#include "wuzo_chain/mining/import.h"
#include "wuzo_chain/mining/node_state.h"
#include "wuzo_chain/mining/reward.h"
#include "wuzo_chain/mining/testing/test_node.h"
#include "wuzo_chain/mining/witness_backup.h"
#include "wuzo_chain/protos/blocksign.rec.h"

namespace wuzo_chain::mining {
namespace {

namespace cfg = wuzo_chain::config;
using keystore::adapter::AddressInfoRef;
using keystore::adapter::Bytes;
using platform::clock::Duration;
using platform::clock::testing::ManualClock;

constexpr int64_t kT0 = 1'767'225'600;  // the manual clock's start
// Seed of the key that receives the genesis balance; every node's key store holds it beside the
// node's own witness key.
constexpr uint8_t kPayer = 50;

std::string Puk(uint8_t seed) {
  auto kp = testing::KeyFromSeed(seed);
  return std::string(kp.publicKey.begin(), kp.publicKey.end());
}

// A key store whose GetKeyByAddr fails from its failFrom-th call on (0: the first).
class FailingKeystore final : public keystore::adapter::KeystoreInterface {
 public:
  FailingKeystore(keystore::adapter::KeystoreInterface& ks, int failFrom)
      : ks_(ks), failFrom_(failFrom) {}
  std::tuple<Bytes, Bytes, Bytes, Error> GetKeyByAddr(const AddressCoin& a,
                                                      std::string_view pwd) override {
    // Only this lookup is counted; the others pass straight through. With failFrom 1 the first
    // call sees 0 >= 1 and succeeds, the second sees 1 >= 1 and fails, and so does each later one.
    if (calls_++ >= failFrom_) return {{}, {}, {}, testing::ErrWrongPassword};
    return ks_.GetKeyByAddr(a, pwd);
  }
  std::tuple<Bytes, Bytes, Error> GetKeyByPuk(std::span<const uint8_t> p,
                                              std::string_view pwd) override {
    return ks_.GetKeyByPuk(p, pwd);
  }
  AddressInfoRef GetCoinbase() override { return ks_.GetCoinbase(); }
  std::pair<AddressInfoRef, bool> FindAddress(const AddressCoin& a) override {
    return ks_.FindAddress(a);
  }
  std::pair<AddressInfoRef, bool> FindPuk(std::span<const uint8_t> p) override {
    return ks_.FindPuk(p);
  }
  std::vector<AddressInfoRef> GetAddr() override { return ks_.GetAddr(); }
  std::vector<AddressInfoRef> GetAddrAll() override { return ks_.GetAddrAll(); }
  std::pair<Bytes, bool> GetPukByAddr(const AddressCoin& a) override { return ks_.GetPukByAddr(a); }
  std::tuple<Bytes, Bytes, Error> CreateNetAddr(std::string_view a, std::string_view b) override {
    return ks_.CreateNetAddr(a, b);
  }
  Result<std::string> ExportMnemonic(std::string_view a) override { return ks_.ExportMnemonic(a); }
  keystore::adapter::DHKeyPair GetDHKeyPair() override { return ks_.GetDHKeyPair(); }
  std::string GetFilePath() override { return ks_.GetFilePath(); }
  std::tuple<Bytes, Bytes, Error> GetNetAddr(std::string_view a) override {
    return ks_.GetNetAddr(a);
  }
  Result<AddressCoin> GetNewAddr(std::string_view a, std::string_view b) override {
    return ks_.GetNewAddr(a, b);
  }
  Result<AddressCoin> GetNewAddrByName(std::string_view a, std::string_view b,
                                       std::string_view c) override {
    return ks_.GetNewAddrByName(a, b, c);
  }
  Result<int> ImportMnemonic(std::string_view a, std::string_view b, std::string_view c,
                             std::string_view d, std::string_view e) override {
    return ks_.ImportMnemonic(a, b, c, d, e);
  }
  Error ResetWalletPassword(std::string_view a, std::string_view b) override {
    return ks_.ResetWalletPassword(a, b);
  }
  Result<bool> UpdateAddrPwd(std::string_view a, std::string_view b, std::string_view c) override {
    return ks_.UpdateAddrPwd(a, b, c);
  }
  Result<bool> UpdateNetAddrPwd(std::string_view a, std::string_view b) override {
    return ks_.UpdateNetAddrPwd(a, b);
  }
  Result<bool> UpdatePwd(std::string_view a, std::string_view b) override {
    return ks_.UpdatePwd(a, b);
  }

 private:
  keystore::adapter::KeystoreInterface& ks_;
  const int failFrom_;
  std::atomic<int> calls_{0};
};

class Mesh;

// One witness node: its chain core, its slot tasks on a scope of the shared clock, its producer
// and its co-signer, on the mesh's network.
class Node final : public ProductionNet {
 public:
  Node(Mesh& mesh, uint8_t seed, const std::vector<uint8_t>& witnesses, int64_t blockTime,
       bool armSlots);
  ~Node() override;

  Error SendMulticastMsg(uint64_t msgid, const std::string& content) override;
  std::vector<std::string> GetWhiltListNodes() override;
  Result<std::optional<std::string>> SendNeighborMsgWaitRequest(uint64_t msgid,
                                                                const std::string& to,
                                                                const std::string& content,
                                                                Duration timeout) override;

  Chain& chain() { return node->LongChain(); }
  AddressCoin addr() { return node->Keystore().Addr(seed); }
  // The next slot of this node that has no block yet.
  Witness* ownSlot() {
    // Groups are walked from WitnessGroup along NextGroup, so the first hit is the nearest slot in
    // that order. The returned pointer stays owned by its group.
    for (WitnessSmallGroup* g = wc->WitnessGroup.get(); g; g = g->NextGroup) {
      for (auto& w : g->Witness) {
        if (!w->Block && w->Addr && *w->Addr == addr()) return w.get();
      }
    }
    return nullptr;
  }
  bool lockFree() {
    auto& l = node->State().workModeLockStatic.lock;
    if (!l.try_lock()) return false;
    l.unlock();
    return true;
  }
  std::vector<std::string> multicasts() {
    std::lock_guard l(mu);
    return sent;
  }
  size_t requests() {
    std::lock_guard l(mu);
    return asked;
  }

  Mesh& mesh;
  const uint8_t seed;
  const std::string name;
  std::atomic<bool> online{true};
  std::unique_ptr<testing::TestNode> node;
  std::unique_ptr<platform::clock::Scope> scope;
  std::unique_ptr<CountEnv> count;
  std::shared_ptr<WitnessChain> wc;
  std::unique_ptr<ChainCore> core;
  std::unique_ptr<Producer> producer;
  std::unique_ptr<Cosigner> cosigner;

 private:
  std::mutex mu;
  std::vector<std::string> sent;  // 10201 payloads
  size_t asked = 0;
};

// Nodes on one manual clock that reach each other directly: a multicast block is imported by
// every other online node before the send returns, a co-signing request is answered by the
// asked node's co-signer, and one to an offline node runs out its wait on the clock.
class Mesh {
 public:
  // The witnesses are key seeds, one node each. With armSlots false the schedule gets no clock and
  // the test calls BuildBlock itself, so it alone decides when a block is made.
  Mesh(std::vector<uint8_t> witnesses, int64_t blockTime = cfg::kSecond, bool armSlots = true) {
    for (uint8_t s : witnesses) {
      nodes.push_back(std::make_unique<Node>(*this, s, witnesses, blockTime, armSlots));
    }
    // Block 1 comes from the witness of the first group's last slot, whose time it sets.
    Node& first = byAddr(*nodes[0]->wc->WitnessGroup->Witness.back()->Addr);
    GenesisSettings g;
    g.firstWitnessPuk = Puk(first.seed);
    g.time = kT0;
    Vout v;
    v.Value = 1'000'000'000'000;
    v.Address = first.node->Keystore().Addr(kPayer);
    g.initialBalances = {v};
    auto b1 = BuildGenesisBlock(*first.core, g);
    EXPECT_TRUE(b1) << b1.error().Text();
    auto bytes = (*b1)->Proto();
    for (auto& n : nodes) {
      // Each node, the builder included, parses its own copy from the same bytes, so no block
      // object is shared between chains.
      auto copy = ParseBlockHeadVOProto(&*bytes);
      EXPECT_FALSE(ImportGenesisBlock(*n->core, *copy));
      n->chain().SyncBlockFinish = true;
    }
  }
  // A task of one node sends to the others through mesh.nodes, so closing the scopes one by one
  // while nodes are destroyed would let a live task reach a node that is gone.
  ~Mesh() {
    // Every slot task ends before any node goes.
    for (auto& n : nodes) n->scope->Close();
  }

  // An unknown address records a failure and yields the first node, so the reference is still
  // valid and the test goes on.
  Node& byAddr(const AddressCoin& a) {
    for (auto& n : nodes) {
      if (n->addr() == a) return *n;
    }
    ADD_FAILURE() << "no node";
    return *nodes[0];
  }
  Node* byName(const std::string& name) {
    for (auto& n : nodes) {
      if (n->name == name) return n.get();
    }
    return nullptr;
  }
  // Steps one second at a time rather than in one jump, so with one-second blocks the clock stops
  // at every slot time.
  void advance(int64_t seconds) {
    for (int64_t i = 0; i < seconds; ++i) clock.Advance(std::chrono::seconds(1));
  }

  // Declared before nodes so that it is destroyed after them; their scopes are made from it.
  ManualClock clock;
  std::vector<std::unique_ptr<Node>> nodes;
};

// The order follows from who needs whom: the producer installs itself in the schedule before the
// schedule is moved into WitnessChain::Make, the core needs that witness chain, and only then can
// the producer be attached to the core. Hence its context is filled without a Core.
Node::Node(Mesh& m, uint8_t s, const std::vector<uint8_t>& witnesses, int64_t blockTime,
           bool armSlots)
    : mesh(m), seed(s), name("net-" + std::to_string(s)) {
  testing::TestNodeOptions o;
  o.seeds = {seed, kPayer};
  auto made = testing::TestNode::Make(mesh.clock, mesh.clock, o);
  EXPECT_TRUE(made) << made.error().Text();
  node = std::move(*made);
  node->Context().Settings().DisableSnapshot.store(true);
  node->State().witAndRoleRewardSet = std::make_shared<WitAndRoleRewardSet>();
  scope = std::make_unique<platform::clock::Scope>(mesh.clock, mesh.clock);
  count.reset(new CountEnv{node->Env(), *chain().Balance, *scope, *scope, &node->Context().Names(),
                           &node->State(), &node->Context().Cvm()});
  ProductionContext pc;
  pc.Keystore = &node->Keystore();
  pc.Password = std::string(testing::kTestPassword);
  pc.Net = this;
  pc.Self = name;
  pc.Tasks = scope.get();
  producer = std::make_unique<Producer>(std::move(pc));
  ScheduleContext sc;
  sc.Settings = &node->Context().Settings();
  sc.Keystore = node->Env().Keystore();
  sc.State = &node->State();
  sc.Clock = armSlots ? scope.get() : nullptr;
  sc.Tasks = scope.get();
  sc.BlockTime = blockTime;
  producer->Install(sc);
  wc = WitnessChain::Make(chain(), std::move(sc));
  core.reset(new ChainCore{node->Env(), node->State(), chain(), *wc, *count, *scope,
                           &node->Context().TxCheckCond()});
  producer->Attach(*core);
  CosignContext cc;
  cc.Core = core.get();
  cc.Keystore = &node->Keystore();
  cc.Password = std::string(testing::kTestPassword);
  cosigner = std::make_unique<Cosigner>(std::move(cc));
  // Every node adds the same seeds in the same order, so all start from one witness list; the
  // groups are built only once it is full.
  for (uint8_t w : witnesses) chain().WitnessBackup->addWitness(node->Env(), Puk(w), 100);
  wc->BuildWitnessGroup(true, false);
}

// Tasks stop first, then users go before what they use: the co-signer points at the core, and the
// core refers to the witness chain and the node. Member order alone would destroy the producer
// before the core and the witness chain.
Node::~Node() {
  scope->Close();
  cosigner.reset();
  core.reset();
  wc.reset();
  producer.reset();
  node.reset();
}

Error Node::SendMulticastMsg(uint64_t msgid, const std::string& content) {
  {
    // The guard ends with this block, before the peers import, so mu is not held while another
    // node's code runs.
    std::lock_guard l(mu);
    if (msgid == MSGID_multicast_blockhead) sent.push_back(content);
  }
  if (msgid != MSGID_multicast_blockhead) return Error();
  for (auto& n : mesh.nodes) {
    if (n.get() == this || !n->online) continue;
    auto b = ParseBlockHeadVOProto(&content);
    if (b && *b) (void)AddBlockOther(*n->core, *b);
  }
  return Error();
}

std::vector<std::string> Node::GetWhiltListNodes() {
  std::vector<std::string> out;
  for (auto& n : mesh.nodes) out.push_back(n->name);
  return out;
}

Result<std::optional<std::string>> Node::SendNeighborMsgWaitRequest(uint64_t msgid,
                                                                    const std::string& to,
                                                                    const std::string& content,
                                                                    Duration timeout) {
  {
    std::lock_guard l(mu);
    ++asked;
  }
  Node* peer = mesh.byName(to);
  if (msgid != MSGID_multicast_blockhead_sign || !peer || !peer->online) {
    // Waits on the scope's manual clock, so the timeout passes only as the test advances time. An
    // unknown peer or another message id ends the same way as an offline peer.
    scope->WaitFor(timeout, std::stop_token());
    return platform::error::Fail(cfg::ERROR_wait_msg_timeout);
  }
  std::string a = peer->cosigner->Receive(content);
  // An empty reply is a success without a value, distinct from the timeout error above: the peer
  // was reached but gave nothing.
  if (a.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(a));
}

BlockHeadVORef Decode(const std::string& bytes) {
  auto b = ParseBlockHeadVOProto(&bytes);
  EXPECT_TRUE(b && *b);
  return b && *b ? *b : nullptr;
}

TEST(Production, OneWitnessProducesEverySlotWithoutCoSignatures) {
  Mesh m({1});
  Node& n = *m.nodes[0];
  // Block 1 exists already, so six one-second slots give heights 2 to 7. Multicast i has height i
  // + 2 and time kT0 + i + 1: the first is block 2 at kT0 + 1, the last block 7 at kT0 + 6.
  m.advance(6);
  EXPECT_EQ(n.chain().HighestBlock.load(), 7u);
  // Each block is counted once the next one is placed.
  EXPECT_EQ(n.chain().GetCurrentBlock(), 6u);
  auto sent = n.multicasts();
  ASSERT_EQ(sent.size(), 6u);
  for (size_t i = 0; i < sent.size(); ++i) {
    auto b = Decode(sent[i]);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->BH->Height, i + 2);
    EXPECT_TRUE(b->BH->ExtSign.empty());
    EXPECT_EQ(b->BH->Time, kT0 + static_cast<int64_t>(i) + 1);
    EXPECT_TRUE(b->BH->CheckBlockHead(Puk(1)));
    // A round's first block pays the round before it.
    ASSERT_FALSE(b->Txs.empty());
    EXPECT_EQ(b->Txs[0]->Class(), cfg::Wallet_tx_type_mining);
  }
  // The only whitelisted node is this one: nobody is asked.
  EXPECT_EQ(n.requests(), 0u);
  EXPECT_TRUE(n.lockFree());
}

TEST(Production, ABlockTimeOfTwoSecondsGivesThreeHashAttempts) {
  // Twins at the same time build the same heads; each twin holds the hashes its elders made.
  std::vector<std::string> taken;
  // Twin k starts with the k hashes made before it and so succeeds on attempt k, counted from 0:
  // twin 0 at the slot time, twin 1 one second later, twin 2 two seconds later. Twin 3 finds all
  // three taken and must fail without sending or placing a block.
  for (int twin = 0; twin < 4; ++twin) {
    SCOPED_TRACE(twin);
    Mesh m({1}, 2 * cfg::kSecond, false);
    Node& n = *m.nodes[0];
    Witness* slot = n.ownSlot();
    ASSERT_TRUE(slot);
    // Brings the clock exactly to the slot time. Each twin does the same, which keeps their heads,
    // and thus their hashes, equal.
    m.clock.Advance(std::chrono::seconds(slot->CreateBlockTime - m.clock.UnixSeconds()));
    for (const std::string& h : taken) {
      std::string key(cfg::DBKEY_BlockHead);
      key += h;
      ASSERT_FALSE(n.node->LevelDB().Set(key, "x"));
    }
    Error err = n.producer->BuildBlock(*slot);
    m.clock.Settle();
    EXPECT_TRUE(n.lockFree());
    if (twin == 3) {
      EXPECT_EQ(err, ErrHashCollisions);
      EXPECT_TRUE(n.multicasts().empty());
      EXPECT_EQ(n.chain().HighestBlock.load(), 1u);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    auto sent = n.multicasts();
    ASSERT_EQ(sent.size(), 1u);
    auto b = Decode(sent[0]);
    EXPECT_EQ(b->BH->Time, slot->CreateBlockTime + twin);
    taken.push_back(b->BH->Hash);
  }
}

TEST(Production, AFailedHeadSignatureStopsTheBuildAndFreesTheLock) {
  // 0: the first signature of the head; 1: its signature over the co-signatures.
  for (int failFrom : {0, 1}) {
    SCOPED_TRACE(failFrom);
    Mesh m({1}, cfg::kSecond, false);
    Node& n = *m.nodes[0];
    // Declared before the producer that is given a pointer to it, so it outlives that producer. It
    // wraps the node's real key store, which stays usable for the second build below.
    FailingKeystore bad(n.node->Keystore(), failFrom);
    ProductionContext pc;
    // This extra producer gets its core in the context instead of through Attach. It shares the
    // node's core, so a lock or slot left taken would show there.
    pc.Core = n.core.get();
    pc.Keystore = &bad;
    pc.Password = std::string(testing::kTestPassword);
    pc.Net = &n;
    pc.Self = n.name;
    pc.Tasks = n.scope.get();
    Producer p(std::move(pc));
    Witness* slot = n.ownSlot();
    m.clock.Advance(std::chrono::seconds(slot->CreateBlockTime - m.clock.UnixSeconds()));
    // Both failing signatures give the same error. Nothing may have been sent or placed, the slot
    // must still have no block and the lock must be free, since the retry below uses the same slot
    // and core.
    EXPECT_EQ(p.BuildBlock(*slot), ErrBuildSignFailed);
    m.clock.Settle();
    EXPECT_TRUE(n.lockFree());
    EXPECT_TRUE(n.multicasts().empty());
    EXPECT_EQ(n.chain().HighestBlock.load(), 1u);
    EXPECT_FALSE(slot->Block);
    // The same slot with a working key still produces.
    EXPECT_FALSE(n.producer->BuildBlock(*slot));
    m.clock.Settle();
    EXPECT_EQ(n.chain().HighestBlock.load(), 2u);
  }
}

}  // namespace
}  // namespace wuzo_chain::mining
