/*
 * Runs block production and co-signing on whole in-process nodes that share one manual clock,
 * first over a direct-call mesh and then over the ProducingNetwork fixture. Mesh builds one
 * genesis block and gives each node its own parsed copy; slots then run either from armed timers
 * as the clock advances or, without them, from a test's own calls to BuildBlock and
 * Cosigner::Sign. Request, Resign and CoSignByKeys make heads by hand, so that a test can change
 * one property and leave the rest valid. Tests with unarmed slots move the clock to a slot's start
 * before they use it.
 */
#include "wuzo_chain/mining/consensus/production.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "keystore/adapter/crypto/crypto.h"
#include "platform/clock/testing/manual_clock.h"
#include "platform/leveldb/store.h"
#include "record/runtime/record.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/db/leveldb/engine.h"
#include "wuzo_chain/mining/accounting/balance.h"
#include "wuzo_chain/mining/accounting/builders.h"
#include "wuzo_chain/mining/accounting/reward.h"
#include "wuzo_chain/mining/accounting/witness_backup.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/genesis.h"
#include "wuzo_chain/mining/block/import.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/consensus/cosign.h"
#include "wuzo_chain/mining/testing/chain_network.h"
#include "wuzo_chain/mining/testing/producing_network.h"
#include "wuzo_chain/mining/testing/test_node.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_vote.h"
#include "wuzo_chain/protos/blocksign.rec.h"

namespace wuzo_chain::mining {
namespace {

namespace cfg = wuzo_chain::config;
using keystore::adapter::AddressInfoRef;
using keystore::adapter::Bytes;
using platform::clock::Duration;
using platform::clock::testing::ManualClock;

// Genesis is dated with this second as well, so with one-second slots the first produced block
// carries kT0 + 1.
constexpr int64_t kT0 = 1'767'225'600;  // the manual clock's start
// Key seed of the account that holds the mesh's genesis balance. Each mesh node's key store gets
// it beside the node's own seed, so it has to stay clear of the witness and observer seeds, which
// run from 1 to 4.
constexpr uint8_t kPayer = 50;
constexpr std::string_view kStartHash = "start-block-hash";

// Gives the raw public key bytes as a string, the form in which inputs, the witness candidates and
// the head checks take a key.
std::string Puk(uint8_t seed) {
  auto kp = testing::KeyFromSeed(seed);
  return std::string(kp.publicKey.begin(), kp.publicKey.end());
}

// A key store whose GetKeyByAddr fails from its failFrom-th call on (0: the first).
class FailingKeystore final : public keystore::adapter::KeystoreInterface {
 public:
  // Borrows ks, which therefore has to outlive this wrapper. The producer under test sees the
  // failing store while the node keeps using the real one.
  FailingKeystore(keystore::adapter::KeystoreInterface& ks, int failFrom)
      : ks_(ks), failFrom_(failFrom) {}
  std::tuple<Bytes, Bytes, Bytes, Error> GetKeyByAddr(const AddressCoin& a,
                                                      std::string_view pwd) override {
    // The count goes up after the comparison and also on failing calls, so once the store fails it
    // goes on failing. With failFrom 1 the first call compares 0 and passes through, the second
    // compares 1 and fails.
    if (calls_++ >= failFrom_) return {{}, {}, {}, testing::ErrWrongPassword};
    return ks_.GetKeyByAddr(a, pwd);
  }
  // Passed through without being counted, like the methods below: a test that expects a failure
  // relies on the signing code fetching its key by address.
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
  // With armSlots false the schedule gets no clock, and slots are produced only when a test calls
  // the producer. The witnesses list names the election's key seeds and need not contain seed: an
  // observer is a node whose seed is absent from it.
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
    // Walks from the current group forward and takes the first match in schedule order. The time
    // is not looked at, so a slot that passed without a block is found again. The pointer belongs
    // to this node's schedule; the result is null when the schedule holds no open slot of this
    // node.
    for (WitnessSmallGroup* g = wc->WitnessGroup.get(); g; g = g->NextGroup) {
      for (auto& w : g->Witness) {
        if (!w->Block && w->Addr && *w->Addr == addr()) return w.get();
      }
    }
    return nullptr;
  }
  bool lockFree() {
    auto& l = node->State().workModeLockStatic.lock;
    // Taking the lock exclusively fails while anyone holds it, so success shows that a build gave
    // it back. The answer holds for this moment only, and the calling thread must not hold the
    // lock itself.
    if (!l.try_lock()) return false;
    l.unlock();
    return true;
  }
  // Returns a copy taken under the mutex, because the producer's tasks may append while a test
  // reads.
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
  // The node's network address, built from the seed, as in net-1. The whitelist hands it out,
  // byName finds the node by it, and the producer gets it as Self so that it does not ask itself.
  const std::string name;
  // While false, peers skip this node when they multicast, and a co-signing request to it waits
  // out its whole timeout.
  std::atomic<bool> online{true};
  // Owns the stores, settings and node state that the members below refer to, which is why the
  // destructor releases it after them.
  std::unique_ptr<testing::TestNode> node;
  std::unique_ptr<platform::clock::Scope> scope;
  std::unique_ptr<CountEnv> count;
  std::shared_ptr<WitnessChain> wc;
  std::unique_ptr<ChainCore> core;
  std::unique_ptr<Producer> producer;
  std::unique_ptr<Cosigner> cosigner;

 private:
  // Guards sent and asked, which tasks write while the test thread reads them.
  std::mutex mu;
  std::vector<std::string> sent;  // 10201 payloads
  size_t asked = 0;
};

// Nodes on one manual clock that reach each other directly: a multicast block is imported by
// every other online node before the send returns, a co-signing request is answered by the
// asked node's co-signer, and one to an offline node runs out its wait on the clock.
class Mesh {
 public:
  // Observers hold no witness key.
  Mesh(std::vector<uint8_t> witnesses, int64_t blockTime = cfg::kSecond, bool armSlots = true,
       std::vector<uint8_t> observers = {}) {
    for (uint8_t s : witnesses) {
      nodes.push_back(std::make_unique<Node>(*this, s, witnesses, blockTime, armSlots));
    }
    // Observers come after the witnesses, so nodes[0] is the first witness and, with three
    // witnesses and one observer, the observer is nodes[3]. They receive the same witness list and
    // so build the same schedule without having a slot in it.
    for (uint8_t s : observers) {
      nodes.push_back(std::make_unique<Node>(*this, s, witnesses, blockTime, armSlots));
    }
    Node& first = *nodes[0];
    GenesisSettings g;
    g.firstWitnessPuk = Puk(first.seed);
    g.time = kT0;
    Vout v;
    // The payer's whole balance. The test of a payment that cannot be covered sends twice this
    // amount.
    v.Value = 1'000'000'000'000;
    v.Address = first.node->Keystore().Addr(kPayer);
    g.initialBalances = {v};
    auto b1 = BuildGenesisBlock(*first.core, g);
    EXPECT_TRUE(b1) << b1.error().Text();
    // The genesis block travels as bytes and is parsed once per node. Each node links blocks into
    // its own chain, so a shared object would carry one node's state into another.
    auto bytes = (*b1)->Proto();
    for (auto& n : nodes) {
      auto copy = ParseBlockHeadVOProto(&*bytes);
      Error e = ImportGenesisBlock(*n->core, *copy);
      EXPECT_FALSE(e) << e.Text();
      // BuildBlock refuses a slot while the chain is not synchronised, and no synchronisation runs
      // in the mesh, so the flag is set by hand once genesis is in.
      n->chain().SyncBlockFinish = true;
    }
  }
  // A task of one node imports into the other nodes through SendMulticastMsg. Closing each scope
  // only in its own node's destructor would let a later node's task reach a node that is already
  // gone.
  ~Mesh() {
    // Every slot task ends before any node goes.
    for (auto& n : nodes) n->scope->Close();
  }

  // An unknown address is recorded as a test failure and answered with the first node, because a
  // reference has to name something; the test then runs on but is already failed.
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
  // Steps second by second instead of jumping, so that with one-second slots each slot comes due
  // on its own step. advance(6) is six steps, from which the single-witness test expects six
  // blocks.
  void advance(int64_t seconds) {
    for (int64_t i = 0; i < seconds; ++i) clock.Advance(std::chrono::seconds(1));
  }

  // Declared before nodes and therefore destroyed after them: the nodes' scopes and stores hold
  // references to this clock.
  ManualClock clock;
  std::vector<std::unique_ptr<Node>> nodes;
};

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
  count.reset(new CountEnv{node->Env(), chain().Balance, *scope, *scope, &node->Context().Names(),
                           &node->State(), &node->Context().Cvm()});
  // The parts need each other, so the order matters. The producer is made first, without a core;
  // Install puts its hooks into the schedule context; the witness chain takes that context over;
  // the core is made around the chain; and Attach finally gives the core to the producer.
  // Installing after the context has been moved into the chain would leave the slots without
  // tasks.
  ProductionContext pc;
  pc.Keystore = &node->Keystore();
  pc.Password = std::string(testing::kTestPassword);
  pc.Net = this;
  pc.Self = name;
  pc.Tasks = scope.get();
  pc.StartBlockHash = std::string(kStartHash);
  producer = std::make_unique<Producer>(std::move(pc));
  ScheduleContext sc;
  sc.Settings = &node->Context().Settings();
  sc.Keystore = node->Env().Keystore();
  sc.State = &node->State();
  // A null clock keeps the schedule from arming slot timers. Tasks stays set either way.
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
  cc.StartBlockHash = std::string(kStartHash);
  cosigner = std::make_unique<Cosigner>(std::move(cc));
  // The first witness alone makes the first group; the others stand from the next election on,
  // as if block 1 carried their deposits.
  chain().WitnessBackup->addWitness(node->Env(), Puk(witnesses[0]), 100);
  wc->BuildWitnessGroup(true, false);
  // Starts at 1 because witnesses[0] is already a candidate. Each node runs this over the same
  // list in the same order, so the separately built schedules agree on who owns which slot.
  for (size_t i = 1; i < witnesses.size(); ++i) {
    chain().WitnessBackup->addWitness(node->Env(), Puk(witnesses[i]), 100);
  }
}

// Closing the scope first ends the tasks that use everything else. The co-signer and the core go
// before the witness chain they refer to, and the producer goes after the chain because the
// schedule's hooks point into it. The node with its stores goes last.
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
    // Held just for the recording. The imports below run without it, so a test that reads the
    // lists does not wait for them.
    std::lock_guard l(mu);
    if (msgid == MSGID_multicast_blockhead) sent.push_back(content);
  }
  // Other messages are reported as sent but reach nobody; the mesh carries finished blocks and
  // co-signing requests.
  if (msgid != MSGID_multicast_blockhead) return Error();
  for (auto& n : mesh.nodes) {
    if (n.get() == this || !n->online) continue;
    // Each receiver parses the bytes anew and so owns its block object. The import's error is
    // dropped, as the sender of a multicast does not learn what its receivers made of the block.
    auto b = ParseBlockHeadVOProto(&content);
    if (b && *b) (void)AddBlockOther(*n->core, *b);
  }
  return Error();
}

// Names this node and offline nodes too. It is the producer's part to leave itself out, which the
// single-witness test checks by counting no requests.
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
    // Nobody will answer, so the whole timeout passes on the shared clock before the error comes
    // back. With a manual clock this returns only when another thread advances the time.
    scope->WaitFor(timeout, std::stop_token());
    return platform::error::Fail(cfg::ERROR_wait_msg_timeout);
  }
  // The co-signer runs on the asking producer's thread, while that producer still holds its own
  // node's work-mode lock. This works because the asked node takes locks of its own and none of
  // the producer's.
  std::string a = peer->cosigner->Receive(content);
  // An empty answer is a refusal and goes back at once as absent content, so the producer can tell
  // it from a timeout.
  if (a.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(a));
}

// Parsing can fail in two ways, with an error or with a null bundle. Both record a test failure
// and give null.
BlockHeadVORef Decode(const std::string& bytes) {
  auto b = ParseBlockHeadVOProto(&bytes);
  EXPECT_TRUE(b && *b);
  return b && *b ? *b : nullptr;
}

// Signs for input 0, which suffices for the one-input payments made here. The hash is cleared and
// built after the signature is in place, so that it belongs to the signed transaction. The
// function returns void because a failed ASSERT leaves it early.
template <class T>
void SignWith(T& t, uint8_t seed) {
  auto kp = testing::KeyFromSeed(seed);
  auto sig = t.GetSign(kp.privateKey, 0);
  ASSERT_TRUE(sig);
  t.SetSign(0, *sig);
  t.GetHash().clear();
  t.BuildHash();
}

// Makes a signed payment with one input and one output; both totals have to match those single
// entries. The caller counts the nonce itself: the network test numbers its six payments from 1 to
// 6.
std::shared_ptr<Tx_Pay> Pay(uint8_t from, uint64_t nonce, const AddressCoin& to, uint64_t value) {
  TxBase b;
  b.Type = cfg::Wallet_tx_type_pay;
  b.Vin_total = 1;
  Vin& in = b.Vin.emplace_back();
  in.Puk = Puk(from);
  in.Nonce = BigInt::FromUint64(nonce);
  Vout& out = b.Vout.emplace_back();
  out.Value = value;
  out.Address = to;
  b.Vout_total = 1;
  b.Gas = 1000;
  b.LockHeight = 1000;
  auto t = std::make_shared<Tx_Pay>(std::move(b));
  SignWith(*t, from);
  return t;
}

// Signs the head again, under a fresh hash, with the key of seed at address.
void Resign(BlockHeadVO& b, testing::FakeKeystore& ks, const AddressCoin& address) {
  // Order matters here. The transaction ids, their count and the Merkle root are taken from b.Txs
  // before the signature is made, and the hash is built last. A test can thus add or erase a
  // transaction in the bundle and needs no other repair than this call.
  BlockHead& h = *b.BH;
  h.Tx.clear();
  for (auto& t : b.Txs) h.Tx.push_back(t->GetHash());
  h.NTx = b.Txs.size();
  h.BuildMerkleRoot();
  h.Hash.clear();
  EXPECT_FALSE(h.BuildSign(address, ks, testing::kTestPassword));
  h.BuildBlockHash();
}

// What the producer p asks its co-signers for slot, before any change: the round's reward
// first when the slot opens a round, then txs.
BlockHeadVORef Request(Node& p, Witness& slot, std::vector<TxRef> txs = {}) {
  // The slot's own schedule says which block comes before it, so slot has to come from p's
  // schedule and not from another node's.
  auto [prev, pending] = slot.FindUnconfirmedBlock();
  EXPECT_TRUE(prev);
  if (!prev) return nullptr;
  // Different big groups mean that the slot opens a new round, and its block then has to pay the
  // round of the previous block. Within one round no reward is added.
  if (prev->Witness->WitnessBigGroup != slot.WitnessBigGroup) {
    auto [r, copy] =
        CountRewardToWitnessGroup(*p.core, p.node->Keystore(), testing::kTestPassword,
                                  *prev->Witness->WitnessBigGroup, prev->Height + 1, *prev);
    EXPECT_TRUE(r);
    // The reward has to be the first transaction. The refusal case for a block without its reward
    // relies on this when it erases the first entry.
    txs.insert(txs.begin(), r);
  }
  auto b = std::make_shared<BlockHeadVO>();
  b->FromBroadcast = true;
  b->StaretBlockHash = std::string(kStartHash);
  b->BH = std::make_shared<BlockHead>();
  BlockHead& h = *b->BH;
  // On a mesh that holds just the genesis block, prev is block 1 and the request is for height 2.
  h.Height = prev->Height + 1;
  h.GroupHeight = slot.Group->Height;
  h.Previousblockhash = prev->Id;
  h.Time = slot.CreateBlockTime;
  h.Witness = p.addr();
  b->Txs = std::move(txs);
  Resign(*b, p.node->Keystore(), p.addr());
  return b;
}

// Gives the bundle in its network form; a bundle that cannot be serialised records a failure and
// gives an empty string.
std::string Wire(const BlockHeadVO& b) {
  auto r = b.Proto();
  EXPECT_TRUE(r);
  return r ? *r : std::string();
}

// The first slot of the first group of three, its producer and a witness asked to co-sign.
struct Roles {
  // Taken from the producer's own schedule. Each node keeps separate Witness objects for the same
  // slot, so marks set on one node's object do not show on another's.
  Witness* slot;
  Node* producer;
  Node* asked;
};
Roles FirstRoundSlot(Mesh& m) {
  Node& any = *m.nodes[0];
  // The first group holds one witness, since the others became candidates after it was built. The
  // search therefore skips ahead to a group in which two other witnesses can be asked.
  WitnessSmallGroup* g = any.wc->WitnessGroup.get();
  while (g && g->Witness.size() < 3) g = g->NextGroup;
  EXPECT_TRUE(g);
  Witness* view = g->Witness.front().get();
  Node& p = m.byAddr(*view->Addr);
  Node& a = m.byAddr(*g->Witness[1]->Addr);
  // The producer's own schedule holds the same slot.
  Witness* slot = p.ownSlot();
  // ownSlot returns p's first open slot, which would be an earlier one if p also stood in a group
  // before this. Equal group heights rule that out.
  EXPECT_EQ(slot->Group->Height, g->Height);
  // Jumps straight to the slot's start. The difference must not be negative, so the slot has to
  // lie ahead of the clock.
  m.clock.Advance(std::chrono::seconds(slot->CreateBlockTime - m.clock.UnixSeconds()));
  return {slot, &p, &a};
}

TEST(Production, OneWitnessProducesEverySlotWithoutCoSignatures) {
  Mesh m({1});
  Node& n = *m.nodes[0];
  // Genesis has height 1 and six one-second slots follow, so the blocks sent are 2 to 7 and block
  // 7 is placed but not yet counted.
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
    // With a single witness each election has one slot, so each block opens a round and starts
    // with the reward transaction.
    EXPECT_EQ(b->Txs[0]->Class(), cfg::Wallet_tx_type_mining);
  }
  // The only whitelisted node is this one: nobody is asked.
  EXPECT_EQ(n.requests(), 0u);
  EXPECT_TRUE(n.lockFree());
}

TEST(Production, ABlockTimeOfTwoSecondsGivesThreeHashAttempts) {
  // Twins at the same time build the same heads; each twin holds the hashes its elders made.
  std::vector<std::string> taken;
  for (int twin = 0; twin < 4; ++twin) {
    SCOPED_TRACE(twin);
    // Each twin is a fresh mesh with the same seeds, start time and slot, which makes its heads,
    // and so their hashes, repeat those of the twin before. Slots stay unarmed so that the test
    // can plant the taken hashes before anything is built.
    Mesh m({1}, 2 * cfg::kSecond, false);
    Node& n = *m.nodes[0];
    Witness* slot = n.ownSlot();
    ASSERT_TRUE(slot);
    m.clock.Advance(std::chrono::seconds(slot->CreateBlockTime - m.clock.UnixSeconds()));
    // A key for a stored block head is enough to make its hash count as taken; the value is not a
    // real head.
    for (const std::string& h : taken) {
      std::string key(cfg::DBKEY_BlockHead);
      key += h;
      ASSERT_FALSE(n.node->LevelDB().Set(key, "x"));
    }
    Error err = n.producer->BuildBlock(*slot);
    m.clock.Settle();
    EXPECT_TRUE(n.lockFree());
    // Three hashes are taken by now, one for each attempt, so nothing is left to try: no block
    // goes out and the chain stays at genesis.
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
    // Each collision moves the head's time on by one second. Twin 0 keeps the slot's time, twin 1
    // meets one taken hash and gets +1, twin 2 meets two and gets +2.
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
    FailingKeystore bad(n.node->Keystore(), failFrom);
    // A second producer on the same core, lock and network, with the key store exchanged. The
    // node's own producer keeps the working store and can take the same slot afterwards.
    ProductionContext pc;
    pc.Core = n.core.get();
    pc.Keystore = &bad;
    pc.Password = std::string(testing::kTestPassword);
    pc.Net = &n;
    pc.Self = n.name;
    pc.Tasks = n.scope.get();
    Producer p(std::move(pc));
    Witness* slot = n.ownSlot();
    m.clock.Advance(std::chrono::seconds(slot->CreateBlockTime - m.clock.UnixSeconds()));
    EXPECT_EQ(p.BuildBlock(*slot), ErrBuildSignFailed);
    m.clock.Settle();
    EXPECT_TRUE(n.lockFree());
    EXPECT_TRUE(n.multicasts().empty());
    EXPECT_EQ(n.chain().HighestBlock.load(), 1u);
    // A failed build must leave the slot open, or the retry with the working key below could not
    // produce for it.
    EXPECT_FALSE(slot->Block);
    // The same slot with a working key still produces.
    EXPECT_FALSE(n.producer->BuildBlock(*slot));
    m.clock.Settle();
    EXPECT_EQ(n.chain().HighestBlock.load(), 2u);
  }
}

TEST(Production, ThreeWitnessesCoSignEachOthersBlocks) {
  Mesh m({1, 2, 3});
  // Twelve one-second steps on top of genesis could give height 13 at most; the bound of 10 leaves
  // room for a few slots without a block.
  m.advance(12);
  for (auto& n : m.nodes) {
    SCOPED_TRACE(n->name);
    EXPECT_GE(n->chain().HighestBlock.load(), 10u);
    EXPECT_EQ(n->chain().HighestBlock.load(), m.nodes[0]->chain().HighestBlock.load());
    // The list holds what this node itself multicast, so the loop over the nodes checks each
    // producer's own blocks. Two co-signatures are the election's three witnesses less the
    // producer.
    for (const std::string& bytes : n->multicasts()) {
      auto b = Decode(bytes);
      EXPECT_EQ(b->BH->ExtSign.size(), 2u);
    }
  }
}

TEST(Cosign, RefusesWhatItsImportWouldRefuseAndWhatIsNoRequest) {
  Mesh m({1, 2, 3}, cfg::kSecond, false, {4});
  auto [slot, p, asked] = FirstRoundSlot(m);
  Node& outsider = *m.nodes[3];
  Node* third = nullptr;
  for (int i = 0; i < 3; ++i) {
    // Three roles are needed: the producer, the witness that is asked, and a third witness whose
    // key makes a valid signature of the wrong signer.
    if (m.nodes[i].get() != p && m.nodes[i].get() != asked) third = m.nodes[i].get();
  }
  Node& other = *third;
  // Starts from a fresh valid request, applies one change and signs again, so that the change is
  // the one thing left to refuse. The hash case passes resign as false, because signing again
  // would repair the very hash it has just altered.
  auto changed = [&](std::function<void(BlockHeadVO&)> f, bool resign = true) {
    auto b = Request(*p, *slot);
    f(*b);
    if (resign) Resign(*b, p->node->Keystore(), p->addr());
    return Wire(*b);
  };
  struct Case {
    const char* name;
    // A function instead of a ready string: the loop calls it for Sign and again for Receive, and
    // the request is built while the case runs.
    std::function<std::string()> request;
    Node* to;
    Error want;
  };
  std::vector<Case> cases = {
      {"not a bundle", [] { return std::string("\x0a\x05junk", 7); }, asked, ErrCosignDecode},
      {"a hash its head does not give",
       [&] { return changed([](BlockHeadVO& b) { b.BH->Hash[0] ^= 1; }, false); }, asked,
       ErrCosignDecode},
      {"another chain's start block",
       [&] { return changed([](BlockHeadVO& b) { b.StaretBlockHash = "other-start-hash"; }); },
       asked, ErrCosignStartHash},
      {"co-signatures already in the head",
       [&] { return changed([](BlockHeadVO& b) { b.BH->ExtSign = {std::string(64, 'x')}; }); },
       asked, ErrCosignHasExtSign},
      {"a group beyond the schedule",
       [&] { return changed([](BlockHeadVO& b) { b.BH->GroupHeight += 1000; }); }, asked,
       ErrCosignNoSlot},
      {"signed by another witness's key",
       [&] {
         // The head goes on naming the producer as its witness while the signature comes from the
         // third witness's key, so the hash fits its head and just the signer is wrong.
         auto b = Request(*p, *slot);
         b->BH->Hash.clear();
         EXPECT_FALSE(
             b->BH->BuildSign(other.addr(), other.node->Keystore(), testing::kTestPassword));
         b->BH->BuildBlockHash();
         return Wire(*b);
       },
       asked, ErrCosignProducerSign},
      {"asked of a node outside the election", [&] { return Wire(*Request(*p, *slot)); }, &outsider,
       ErrCosignNotWitness},
      {"asked of the producer itself", [&] { return Wire(*Request(*p, *slot)); }, p,
       ErrCosignNotWitness},
      {"a height that skips one",
       [&] { return changed([](BlockHeadVO& b) { b.BH->Height += 1; }); }, asked,
       ErrCosignAdmission},
      {"an unknown previous block",
       [&] {
         return changed([](BlockHeadVO& b) { b.BH->Previousblockhash = std::string(32, 'p'); });
       },
       asked, ErrCosignAdmission},
      {"a round's first block without its reward",
       [&] { return changed([](BlockHeadVO& b) { b.Txs.erase(b.Txs.begin()); }); }, asked,
       ErrCosignBlockRefused},
      {"a payment beyond the payer's balance",
       [&] {
         return changed([&](BlockHeadVO& b) {
           b.Txs.push_back(Pay(kPayer, 1, other.addr(), 2'000'000'000'000));
         });
       },
       asked, ErrCosignBlockRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sign reports the exact reason, while Receive, which serves the network, turns the same
    // refusal into an empty answer.
    auto r = c.to->cosigner->Sign(c.request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want) << r.error().Text();
    EXPECT_TRUE(c.to->cosigner->Receive(c.request()).empty());
  }
  // None of them marked the slot: the producer's own request is still signed.
  auto b = Request(*p, *slot);
  auto answer = asked->cosigner->Sign(Wire(*b));
  ASSERT_TRUE(answer) << answer.error().Text();
  protos::BlockSign rec;
  ASSERT_FALSE(record::runtime::Unmarshal(*answer, rec));
  // The record names its signer by raw address bytes. The signature is checked against the head as
  // it was sent, since a co-signer signs that head and does not change it.
  const AddressCoin who = asked->addr();
  const auto& signer = who.Bytes();
  EXPECT_EQ(*rec.Witness, std::string(signer.begin(), signer.end()));
  EXPECT_TRUE(b->BH->CheckExtSignOne(Puk(asked->seed), *rec.Sign));
}

TEST(Cosign, ASecondHeadForASignedSlotOrHeightGetsNoSignature) {
  Mesh m({1, 2, 3}, cfg::kSecond, false);
  auto [slot, p, asked] = FirstRoundSlot(m);
  auto first = Request(*p, *slot);
  auto signed1 = asked->cosigner->Sign(Wire(*first));
  ASSERT_TRUE(signed1) << signed1.error().Text();
  // Asked again for the same head: the same answer.
  auto again = asked->cosigner->Sign(Wire(*first));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *signed1);

  // One second's difference gives the same slot and parent a different hash, which makes this a
  // second head for a slot already signed.
  auto equivocation = Request(*p, *slot);
  equivocation->BH->Time += 1;
  Resign(*equivocation, p->node->Keystore(), p->addr());
  ASSERT_NE(equivocation->BH->Hash, first->BH->Hash);
  auto r = asked->cosigner->Sign(Wire(*equivocation));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrCosignOtherHead);
  EXPECT_TRUE(asked->cosigner->Receive(Wire(*equivocation)).empty());

  // Another producer's head of that height is how the chain goes on after a failed round: signed.
  // So is the same producer's retry from its next slot on the same parent, while a head of that
  // height on another parent is the other side of a fork: refused.
  Witness* later = nullptr;
  for (WitnessSmallGroup* g = slot->Group->NextGroup; g && !later; g = g->NextGroup) {
    for (auto& w : g->Witness) {
      if (w->Addr && *w->Addr == p->addr()) later = w.get();
    }
  }
  Witness* rivalSlot = nullptr;
  for (auto& w : slot->Group->Witness) {
    // Picks the witness that is neither the producer nor the asked one. The slot is afterwards
    // looked up again in that node's own schedule, as Request needs.
    if (w.get() != slot && w->Addr && !(*w->Addr == asked->addr())) rivalSlot = w.get();
  }
  ASSERT_TRUE(later && rivalSlot);
  Node& rival = m.byAddr(*rivalSlot->Addr);
  rivalSlot = rival.ownSlot();
  m.clock.Advance(std::chrono::seconds(rivalSlot->CreateBlockTime - m.clock.UnixSeconds()));
  auto other = Request(rival, *rivalSlot);
  // The first head was signed but never imported, so the chain has not moved and the rival builds
  // for the same height.
  ASSERT_EQ(other->BH->Height, first->BH->Height);
  auto signed2 = asked->cosigner->Sign(Wire(*other));
  EXPECT_TRUE(signed2) << signed2.error().Text();

  m.clock.Advance(std::chrono::seconds(later->CreateBlockTime - m.clock.UnixSeconds()));
  Witness* laterOwn = nullptr;
  for (WitnessSmallGroup* g = p->wc->WitnessGroup.get(); g; g = g->NextGroup) {
    if (g->Height != later->Group->Height) continue;
    for (auto& w : g->Witness) {
      if (w->Addr && *w->Addr == p->addr()) laterOwn = w.get();
    }
  }
  ASSERT_TRUE(laterOwn);
  auto fork = Request(*p, *laterOwn);
  // The unknown parent is refused here as another head of a signed height. In the refusal test,
  // where nothing was signed before, a similar parent fails at admission, so the check against
  // earlier signatures answers first.
  fork->BH->Previousblockhash = std::string(32, 'q');
  Resign(*fork, p->node->Keystore(), p->addr());
  r = asked->cosigner->Sign(Wire(*fork));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrCosignOtherHead);
  auto again2 = Request(*p, *laterOwn);
  ASSERT_EQ(again2->BH->Height, first->BH->Height);
  ASSERT_EQ(again2->BH->Previousblockhash, first->BH->Previousblockhash);
  r = asked->cosigner->Sign(Wire(*again2));
  EXPECT_TRUE(r) << r.error().Text();
}

std::vector<CosignRecord> SignedRecords(Node& n) { return ReadCosignRecords(n.node->LevelDB()); }

// A co-signer made again on n's stores, as a node that starts again makes it; the node's
// schedule, made again from the stored chain, holds no mark of what was signed.
void RestartCosigner(Node& n, db::leveldb::LevelDB* store = nullptr) {
  // The new co-signer shares core and keys with the old one but none of its memory. Clearing
  // SignExist below takes away the schedule's mark too, so a refusal afterwards can come only from
  // the stored records. With a null store the records are those in the node's LevelDB.
  CosignContext cc;
  cc.Core = n.core.get();
  cc.Keystore = &n.node->Keystore();
  cc.Password = std::string(testing::kTestPassword);
  cc.StartBlockHash = std::string(kStartHash);
  cc.Store = store;
  n.cosigner = std::make_unique<Cosigner>(std::move(cc));
  for (WitnessSmallGroup* g = n.wc->WitnessGroup.get(); g; g = g->NextGroup) {
    for (auto& w : g->Witness) w->SignExist = false;
  }
}

TEST(Cosign, ARestartedCoSignerRefusesTheSecondHeadOfASlotItSigned) {
  Mesh m({1, 2, 3}, cfg::kSecond, false);
  auto [slot, p, asked] = FirstRoundSlot(m);
  auto first = Request(*p, *slot);
  auto signed1 = asked->cosigner->Sign(Wire(*first));
  ASSERT_TRUE(signed1) << signed1.error().Text();
  // One signature leaves one record, which holds both the slot's group height and the block's
  // height.
  auto records = SignedRecords(*asked);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].groupHeight, first->BH->GroupHeight);
  EXPECT_EQ(records[0].height, first->BH->Height);

  RestartCosigner(*asked);
  auto equivocation = Request(*p, *slot);
  equivocation->BH->Time += 1;
  Resign(*equivocation, p->node->Keystore(), p->addr());
  ASSERT_NE(equivocation->BH->Hash, first->BH->Hash);
  auto r = asked->cosigner->Sign(Wire(*equivocation));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrCosignOtherHead) << r.error().Text();
  // The head it signed gets the answer it got.
  auto again = asked->cosigner->Sign(Wire(*first));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *signed1);
  // Neither the refused head nor the repeated answer adds a record.
  EXPECT_EQ(SignedRecords(*asked).size(), 1u);
}

TEST(Cosign, ASignatureThatCannotBeRecordedIsNotGiven) {
  Mesh m({1, 2, 3}, cfg::kSecond, false);
  auto [slot, p, asked] = FirstRoundSlot(m);
  platform::leveldb::Options o;
  o.memEnv = std::make_shared<platform::leveldb::MemEnv>();
  auto raw = platform::leveldb::Store::Open("/cosign", o);
  ASSERT_TRUE(raw) << raw.error().Text();
  // Wraps a working in-memory engine and can be told to refuse writes. The failure is switched on
  // before the co-signer is made, so its first attempt to record already meets it.
  auto engine = std::make_shared<db::leveldb::TestEngine>(db::leveldb::LevelDBEngine(*raw));
  db::leveldb::LevelDB store("/cosign", engine);
  engine->failWrites = true;
  RestartCosigner(*asked, &store);

  auto b = Request(*p, *slot);
  auto r = asked->cosigner->Sign(Wire(*b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrCosignNotRecorded) << r.error().Text();
  EXPECT_TRUE(asked->cosigner->Receive(Wire(*b)).empty());
  EXPECT_TRUE(ReadCosignRecords(store).empty());
  // Nothing was marked: once the store takes the record, the same head is signed.
  engine->failWrites = false;
  auto signed1 = asked->cosigner->Sign(Wire(*b));
  ASSERT_TRUE(signed1) << signed1.error().Text();
  EXPECT_EQ(ReadCosignRecords(store).size(), 1u);
}

// The head of b co-signed by every witness of slot's election but its producer, in the
// election's order, straight from their keys: what an import gets whoever signed.
void CoSignByKeys(Mesh& m, Witness& slot, Node& producer, BlockHeadVO& b) {
  BlockHead& h = *b.BH;
  h.InitExtSign();
  // Serialised once, before any co-signature is added, so that each witness signs the same bytes.
  const std::string bytes = h.Serialize();
  // The signatures are appended in the order of the election, with the producer's place left out.
  // In an election of three this gives two entries.
  for (auto& w : slot.WitnessBigGroup->Witnesses) {
    if (!w->Addr || *w->Addr == producer.addr()) continue;
    auto kp = testing::KeyFromSeed(m.byAddr(*w->Addr).seed);
    auto sign = keystore::adapter::crypto::Sign(kp.privateKey, utils::String2bytes(bytes));
    h.SetExtSign(std::string(sign.begin(), sign.end()));
  }
  // The co-signatures are now part of the head, so the producer's signature and the hash made
  // before them no longer fit and are made again.
  Resign(b, producer.node->Keystore(), producer.addr());
}

TEST(BlockTime, AHeadDatedBeforeItsSlotIsRefusedByImportAndCoSigning) {
  Mesh m({1, 2, 3}, cfg::kSecond, false);
  auto [slot, p, asked] = FirstRoundSlot(m);
  // One second here, so the three cases are 86400, 2 and 1 seconds early. A head one block time
  // early is still taken, one two block times early is refused.
  const int64_t blockTime = p->wc->BlockTimeSeconds();
  struct Case {
    const char* name;
    int64_t early;  // seconds before the slot's start
    bool refused;
  };
  // The last is placed: it goes after the refused ones, which leave the slot free.
  const Case cases[] = {
      {"a day early", 86'400, true},
      {"two block times early", 2 * blockTime, true},
      {"one block time early", blockTime, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Request(*p, *slot);
    b->BH->Time = slot->CreateBlockTime - c.early;
    Resign(*b, p->node->Keystore(), p->addr());
    auto answer = asked->cosigner->Sign(Wire(*b));
    if (c.refused) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), ErrBlockTimeBeforeSlot) << answer.error().Text();
    } else {
      EXPECT_TRUE(answer) << answer.error().Text();
    }
    // Adds full co-signatures whatever the co-signer answered, so that the import judges the
    // head's time and does not stop at absent signatures.
    CoSignByKeys(m, *slot, *p, *b);
    const std::string wire = Wire(*b);
    for (auto& n : m.nodes) {
      SCOPED_TRACE(n->name);
      auto copy = Decode(wire);
      Error err = AddBlockOther(*n->core, copy);
      const bool stored = LoadBlockHeadByHash(n->node->LevelDB(), b->BH->Hash).has_value();
      if (c.refused) {
        EXPECT_EQ(err, ErrBlockTimeBeforeSlot) << err.Text();
        EXPECT_FALSE(stored);
        // A refused head must also leave the slot unmarked, or the valid head of the last case
        // would be turned away as a repeated import.
        EXPECT_FALSE(CheckRepeatImportBlock(*n->wc, *copy));
      } else {
        EXPECT_FALSE(err) << err.Text();
        EXPECT_TRUE(stored);
        EXPECT_TRUE(CheckRepeatImportBlock(*n->wc, *copy));
      }
    }
  }
}

using testing::ProducingNetwork;

// Reads the balance from the node's LevelTempDB, so the nodes can be compared with each other; the
// second member of the pair is the amount.
uint64_t Balance(testing::ChainNode& n, const AddressCoin& a) {
  return db::GetNotSpendBalance(n.Node().LevelTempDB(), a).second;
}

TEST(ProductionNetwork, ThreeWitnessesCoSignMulticastAndImportTwoHundredBlocks) {
  // Used just to derive the two addresses. Pay signs with keys made from the seeds, so this store
  // belongs to no node.
  testing::FakeKeystore payers("WZ", std::string(testing::kTestPassword));
  const AddressCoin payer = payers.Add(kPayer), payee = payers.Add(kPayer + 1);
  testing::ChainNetworkOptions o;
  Vout funds;
  funds.Value = 1'000'000'000;
  funds.Address = payer;
  o.balances = {funds};
  ProducingNetwork pn(o);
  ASSERT_FALSE(pn.Failure()) << pn.Failure().Text();
  testing::ChainNetwork& net = *pn.net;

  // Pay transactions enter at node 0 only, a few slots apart.
  std::set<std::string> pays;
  // Adds up to 100 * (1 + 2 + 3 + 4 + 5 + 6) = 2100, the balance the payee must have on each node.
  uint64_t paid = 0;
  for (uint64_t k = 1; k <= 6; ++k) {
    auto t = Pay(kPayer, k, payee, 100 * k);
    ASSERT_FALSE(pn[0].Submit(t));
    pays.insert(t->GetHash());
    paid += 100 * k;
    ASSERT_TRUE(net.Advance(std::chrono::seconds(5)));
  }
  // With the 30 seconds of the payment loop this makes 230 seconds, which leaves room for some
  // slots without a block above the required height of 200.
  ASSERT_TRUE(net.Advance(std::chrono::seconds(200)));
  auto highest = [&](int i) { return pn[i].LongChain().HighestBlock.load(); };
  (void)pn.AdvanceUntil(ProducingNetwork::kCatchUp, [&] {
    return net.SameHeights() && highest(1) == highest(0) && highest(2) == highest(0);
  });

  const uint64_t top = highest(0);
  EXPECT_GE(top, 200u);
  EXPECT_TRUE(net.SameHeights());
  EXPECT_TRUE(net.SameDigests());
  // Collects the producers whose blocks hold one of the six payments. Since these entered at node
  // 0, a producer other than node 0 in this set shows that they travelled.
  std::set<std::string> packedBy;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pn[i].LongChain().HighestBlock.load(), top);
    EXPECT_EQ(Balance(pn[i], payee), paid);
    for (const auto& b : pn.Part(i).Builds()) EXPECT_FALSE(b.err) << b.err.Text();
  }
  // Starts at 2 because the genesis block has no co-signatures.
  for (uint64_t h = 2; h < pn[1].Height(); ++h) {
    auto head = pn.Head(1, h);
    ASSERT_TRUE(head) << h;
    // Every block carries the signatures of the two witnesses that did not make it.
    EXPECT_EQ(head->ExtSign.size(), 2u) << h;
    for (const std::string& id : head->Tx) {
      if (pays.contains(id)) packedBy.insert(head->Witness.B58String());
    }
  }
  // The payments reached the other producers' pools through the multicast.
  EXPECT_TRUE(packedBy.size() > 1 || !packedBy.contains(pn[0].Coinbase().B58String()));
}

TEST(ProductionNetwork, AnOfflineWitnessLetsCoSigningTimeOutAndIsCountedMissing) {
  ProducingNetwork pn;
  ASSERT_FALSE(pn.Failure()) << pn.Failure().Text();
  testing::ChainNetwork& net = *pn.net;
  ASSERT_TRUE(net.Advance(std::chrono::seconds(10)));
  const uint64_t before = pn[0].LongChain().HighestBlock.load();
  ASSERT_GT(before, 5u);
  // The count is kept under the raw address bytes, and a witness without an entry counts as 0.
  auto missed = [&](testing::ChainNode& at, testing::ChainNode& who) {
    const AddressCoin a = who.Coinbase();
    auto n = at.LongChain().WitnessBackup->Blacklist.Load(
        std::string(a.Bytes().begin(), a.Bytes().end()));
    return n ? *n : 0;
  };
  for (int w = 0; w < 3; ++w) ASSERT_EQ(missed(pn[0], pn[w]), 0u);
  // Marks where the builds made with a witness offline begin, so that the earlier ones are not
  // judged below.
  const size_t builds0 = pn.Part(0).Builds().size();

  net.SetOnline(2, false);
  ASSERT_TRUE(net.Advance(std::chrono::seconds(30)));
  // No block without the third signature.
  EXPECT_EQ(pn[0].LongChain().HighestBlock.load(), before);
  auto builds = pn.Part(0).Builds();
  ASSERT_GT(builds.size(), builds0);
  for (size_t i = builds0; i < builds.size(); ++i) {
    // Slot tasks run one after the other. While one build waits ten seconds for the absent
    // co-signer, the slots behind it grow older than two block times and are refused without a
    // request.
    if (builds[i].err == ErrBuildTooLate) continue;
    EXPECT_EQ(builds[i].err, cfg::ERROR_wait_msg_timeout) << builds[i].err.Text();
    EXPECT_GE(builds[i].afterSlot, kSignWaitSeconds);
  }

  net.SetOnline(2, true);
  // Once blocks go on, witness 1 refuses witness 0's heads for a few seconds, so that witness 0's
  // slots in groups that are counted stay without a block.
  // Shared with the handler, which the network may still call while it goes down.
  auto refuseUntil = std::make_shared<std::atomic<int64_t>>(0);
  const AddressCoin producer0 = pn[0].Coinbase();
  Cosigner* cosigner1 = pn.Part(1).cosigner.get();
  ChainCore* core1 = &pn[1].Core();
  pn[1].Handle(MSGID_multicast_blockhead_sign,
               [refuseUntil, producer0, cosigner1, core1](const auto&, const std::string& content) {
                 auto b = ParseBlockHeadVOProto(&content, core1->env.Registry);
                 if (b && *b && (*b)->BH->Witness == producer0 &&
                     core1->clock.UnixSeconds() < refuseUntil->load()) {
                   // An absent answer is a refusal, so the producer fails at once and does not
                   // wait ten seconds. The other slots stay in time and the chain goes on around
                   // witness 0.
                   return std::optional<std::string>();
                 }
                 std::string a = cosigner1->Receive(content);
                 return a.empty() ? std::nullopt : std::optional<std::string>(std::move(a));
               });
  // A counted group's slot without a block raises its witness's count, and its next counted
  // block lowers it again.
  uint64_t peak[3] = {0, 0, 0};
  bool fell = false;
  for (int s = 0; s < 40; ++s) {
    ASSERT_TRUE(net.Advance(std::chrono::seconds(1)));
    // Zero means that the refusing has not begun. It starts once, when three blocks have been
    // added since the outage, and lasts three seconds.
    if (refuseUntil->load() == 0 && pn[0].LongChain().HighestBlock.load() >= before + 3) {
      refuseUntil->store(net.Clock().UnixSeconds() + 3);
    }
    for (int w = 0; w < 3; ++w) {
      uint64_t now = missed(pn[0], pn[w]);
      // Compared with the highest count seen so far, so one drop at any step is enough and a later
      // rise does not hide it.
      fell = fell || now < peak[w];
      peak[w] = std::max(peak[w], now);
    }
  }
  EXPECT_GT(pn[0].LongChain().HighestBlock.load(), before + 10);
  EXPECT_GE(std::max({peak[0], peak[1], peak[2]}), 1u);
  EXPECT_TRUE(fell);
  EXPECT_TRUE(pn.AdvanceUntil(ProducingNetwork::kCatchUp, [&] { return net.SameHeights(); }));
  EXPECT_TRUE(net.SameDigests());
}

TEST(ProductionNetwork, AStakingCycleBuiltByTheBuildersIsCountedOnEveryNode) {
  // Node 3 stakes: its coinbase (seed 4) pays a witness deposit and then revokes its
  // withdrawal, seed 60 of its key store becomes a community of witness 0, seeds 61 and 62 light
  // nodes, and 62 votes for the community.
  constexpr uint8_t kVoter = 60, kLight = 61, kBacker = 62;
  // Set apart from the light node's own deposit, so that the check of the witness's votes can tell
  // the two amounts apart.
  constexpr uint64_t kBacking = 5 * cfg::Mining_light_min;
  constexpr uint64_t kGas = 1000;
  testing::FakeKeystore keys("WZ", std::string(testing::kTestPassword));
  const AddressCoin staker = keys.Add(4), voter = keys.Add(kVoter), light = keys.Add(kLight),
                    backer = keys.Add(kBacker);
  testing::ChainNetworkOptions o;
  o.nodes = 4;
  // Each account gets what it will lock plus ten times the gas of one transaction. The backer
  // needs two sums, its light deposit and the votes it gives.
  for (auto [a, v] : {std::pair{staker, 2 * cfg::Mining_deposit + 10 * kGas},
                      std::pair{voter, cfg::Mining_vote + 10 * kGas},
                      std::pair{light, cfg::Mining_light_min + 10 * kGas},
                      std::pair{backer, cfg::Mining_light_min + kBacking + 10 * kGas}}) {
    Vout out;
    out.Address = a;
    out.Value = v;
    o.balances.push_back(out);
  }
  ProducingNetwork pn(o);
  ASSERT_FALSE(pn.Failure()) << pn.Failure().Text();
  testing::ChainNetwork& net = *pn.net;
  testing::ChainNode& n3 = pn[3];
  ASSERT_EQ(n3.Coinbase(), staker);
  // The builders on node 3 sign for these accounts, so its key store needs their keys; the
  // coinbase key is already there.
  n3.Node().Keystore().Add(kVoter);
  n3.Node().Keystore().Add(kLight);
  n3.Node().Keystore().Add(kBacker);
  ASSERT_TRUE(net.Advance(std::chrono::seconds(3)));
  ASSERT_GT(n3.Height(), 1u);

  Chain& chain = n3.LongChain();
  // The transactions are built on node 3 alone. The other nodes learn of the stakes from the
  // blocks, which is why the checks below run on each node.
  TxBuilder b{n3.Node().Env(), chain.Balance->cacheTxlock, nullptr};
  StakingBuilders s{b,
                    chain,
                    n3.Node().State(),
                    &n3.Node().Context().Cvm(),
                    [](std::function<void()> f) { f(); },
                    nullptr};
  const std::string pwd(testing::kTestPassword);
  const AddressCoin witness = pn[0].Coinbase();
  // As the checks below show, 1 stands for a witness, 2 for a community, 3 for a light node and 4
  // for an address without a role.
  auto role = [](testing::ChainNode& n, const AddressCoin& a) {
    return GetAddrState(n.LongChain(), n.Node().Env(), a);
  };
  auto balance = [&](const AddressCoin& a) { return Balance(pn[0], a); };
  auto candidate = [](testing::ChainNode& n, const AddressCoin& a) {
    auto w = n.LongChain().WitnessBackup->witnessesMap.Load(AddrKey(a));
    return w && *w ? *w : nullptr;
  };
  const uint64_t staked = balance(staker), votes = candidate(pn[0], witness)->VoteNum;

  ASSERT_FALSE(s.DepositIn(cfg::Mining_deposit, kGas, pwd, "staker", 10));
  ASSERT_TRUE(pn.CountedEverywhere(
      [&](testing::ChainNode& n) { return n.LongChain().WitnessBackup->haveWitness(staker); }));
  EXPECT_TRUE(chain.Balance->nodeWitness);
  // Not an equality, because the gas is paid on top of the deposit.
  EXPECT_LE(balance(staker), staked - cfg::Mining_deposit);
  for (int i = 0; i < net.Size(); ++i) {
    EXPECT_EQ(role(pn[i], staker), 1) << i;
    EXPECT_EQ(candidate(pn[i], staker)->Score, cfg::Mining_deposit) << i;
  }

  // The three roles have to be counted on each node before the next vote: the backer votes as a
  // light node, and for a community that must already exist.
  ASSERT_FALSE(s.VoteIn(VOTE_TYPE_community, 20, witness, voter, cfg::Mining_vote, kGas, pwd, "c"));
  ASSERT_FALSE(s.VoteIn(VOTE_TYPE_light, 0, {}, light, cfg::Mining_light_min, kGas, pwd, "l"));
  ASSERT_FALSE(s.VoteIn(VOTE_TYPE_light, 0, {}, backer, cfg::Mining_light_min, kGas, pwd, "b"));
  ASSERT_TRUE(pn.CountedEverywhere([&](testing::ChainNode& n) {
    return role(n, voter) == 2 && role(n, light) == 3 && role(n, backer) == 3;
  }));
  // A witness's vote total is what the light nodes of its communities vote.
  ASSERT_FALSE(s.VoteIn(VOTE_TYPE_vote, 0, voter, backer, kBacking, kGas, pwd, ""));
  ASSERT_TRUE(pn.CountedEverywhere([&](testing::ChainNode& n) {
    return n.LongChain().Balance->depositVote.Load(AddrKey(backer)).has_value();
  }));
  for (int i = 0; i < net.Size(); ++i) {
    auto c = pn[i].LongChain().Balance->depositCommunity.Load(AddrKey(voter));
    ASSERT_TRUE(c && *c) << i;
    EXPECT_EQ((*c)->Value, cfg::Mining_vote);
    EXPECT_EQ((*c)->WitnessAddr, witness);
    // Exactly the backing is added. Neither the community's deposit nor the deposits of the two
    // light nodes raise the witness's votes.
    EXPECT_EQ(candidate(pn[i], witness)->VoteNum, votes + kBacking);
  }

  // A community backing a witness may leave only a hundred thousand blocks after its last vote
  // operation, out of reach here; a light node's deposit has no such spacing.
  EXPECT_EQ(s.VoteOut(VOTE_TYPE_community, voter, cfg::Mining_vote, kGas, pwd, 0, "").Text(),
            "cancel community too often");
  // Ten thousand blocks ahead, far more than this test produces, so the withdrawn amounts are
  // still frozen when they are revoked.
  const uint64_t frozen = n3.Height() + 10'000;
  ASSERT_FALSE(s.VoteOut(VOTE_TYPE_light, light, cfg::Mining_light_min, kGas, pwd, frozen, ""));
  ASSERT_TRUE(pn.CountedEverywhere([&](testing::ChainNode& n) { return role(n, light) == 4; }));

  ASSERT_FALSE(s.DepositOut("", cfg::Mining_deposit, kGas, pwd, frozen));
  ASSERT_TRUE(pn.CountedEverywhere(
      [&](testing::ChainNode& n) { return !n.LongChain().WitnessBackup->haveWitness(staker); }));
  EXPECT_FALSE(chain.Balance->nodeWitness);
  for (int i = 0; i < net.Size(); ++i) EXPECT_EQ(role(pn[i], staker), 4) << i;

  // Both withdrawals are still frozen, so both can be revoked.
  const std::string voteOut = pn.Counted(cfg::Wallet_tx_type_vote_out);
  const std::string depositOut = pn.Counted(cfg::Wallet_tx_type_deposit_out);
  ASSERT_FALSE(voteOut.empty());
  ASSERT_FALSE(depositOut.empty());
  for (int i = 0; i < net.Size(); ++i) {
    EXPECT_TRUE(GetRevokeDepositFrozenInfo(pn[i].Node().LevelDB(), voteOut)) << i;
    EXPECT_TRUE(GetRevokeDepositFrozenInfo(pn[i].Node().LevelDB(), depositOut)) << i;
  }
  // Each revocation names its withdrawal by the transaction id found above. The amounts are not
  // given again; the checks below expect the full deposits back.
  ASSERT_FALSE(s.RevokeVoteOut(VOTE_TYPE_light, 0, {}, light, 0, kGas, voteOut, pwd, ""));
  ASSERT_FALSE(s.RevokeDepositOut(0, kGas, depositOut, pwd, "", 0));
  ASSERT_TRUE(pn.CountedEverywhere([&](testing::ChainNode& n) {
    return role(n, light) == 3 && n.LongChain().WitnessBackup->haveWitness(staker);
  }));
  EXPECT_TRUE(chain.Balance->nodeWitness);
  for (int i = 0; i < net.Size(); ++i) {
    SCOPED_TRACE(i);
    auto& bm = *pn[i].LongChain().Balance;
    auto l = bm.depositLight.Load(AddrKey(light));
    ASSERT_TRUE(l && *l);
    EXPECT_EQ((*l)->Value, cfg::Mining_light_min);
    EXPECT_EQ(candidate(pn[i], staker)->Score, cfg::Mining_deposit);
    // The frozen record goes when the revocation is counted, on each node and not just on the one
    // that sent it.
    EXPECT_FALSE(GetRevokeDepositFrozenInfo(pn[i].Node().LevelDB(), voteOut));
    EXPECT_FALSE(GetRevokeDepositFrozenInfo(pn[i].Node().LevelDB(), depositOut));
  }
}

}  // namespace
}  // namespace wuzo_chain::mining
