/*
 * Saves a hand-built chain with ChainSnapshot, restores the bytes into a fresh chain and compares
 * the two, for the full restore and the light one. The fixture makes a chain with its schedule,
 * links witnesses, blocks and groups by hand and then fills the balance manager and the candidate
 * set, so MakeNode comes before Build and FillBalance. Other tests edit a good record to provoke a
 * particular error and check that the target chain stays as it was. The balance conversions are
 * also called directly, to reach inputs that a filled chain does not produce.
 */
#include "wuzo_chain/mining/sync/chain_snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "wuzo_chain/mining/state/tx_item.h"
#include "wuzo_chain/mining/sync/light_model_snapshot.h"
#include "wuzo_chain/mining/transaction/transaction_deposit_free_gas.h"
#include "wuzo_chain/protos/snapshotchain.rec.h"

namespace wuzo_chain::mining {
namespace {

using platform::bigint::BigInt;

// An address of 24 equal bytes, so two seeds give the same address just when they are equal.
AddressCoin A(uint8_t seed) { return AddressCoin(std::vector<uint8_t>(24, seed)); }
// The raw address bytes as a string, the form in which the balance and candidate maps take their
// keys.
std::string S(const AddressCoin& a) { return std::string(a.Bytes().begin(), a.Bytes().end()); }

// Runs each task on a thread of its own, joined at the end of the test.
struct Threads {
  std::vector<std::jthread> ts;
  std::mutex mu;
  // The returned function keeps a pointer to this object, so the object must outlive whoever holds
  // the starter. The lock is there because tasks may be started from several threads, and growing
  // the vector is not atomic.
  utils::TaskStarter Starter() {
    return [this](std::function<void()> f) {
      std::lock_guard l(mu);
      ts.emplace_back(std::move(f));
    };
  }
};

// A chain with a hand-made schedule: groups of up to three witnesses, every witness with a
// block, one block group per small group, one election per `perBig` witnesses.
class ChainSnap : public ::testing::Test {
 protected:
  struct Node {
    std::shared_ptr<Chain> chain;
    std::shared_ptr<WitnessChain> wc;
  };
  static Node MakeNode() {
    Node n;
    n.chain = Chain::Make(TxEnv{});
    n.wc = WitnessChain::Make(*n.chain, ScheduleContext{});
    return n;
  }

  // count witnesses; the current group is the one at position `current` from the newest.
  void Build(Node& n, size_t count, size_t perBig = 6, size_t current = 1) {
    // The links follow one ownership pattern: backward links between groups are shared pointers,
    // forward links are raw. Witnesses own their blocks, while a block's links to its neighbours
    // and its witness are raw. Whatever is not reachable from the newest group would die with this
    // local vector.
    std::vector<SmallGroupRef> groups;
    std::shared_ptr<Group> preGroup;
    Block* preBlock = nullptr;
    Witness* preW = nullptr;
    std::shared_ptr<WitnessBigGroup> big;
    // Heights start at 1, so witness i gets block i + 1 and fourteen witnesses end at block 14.
    uint64_t height = 1;
    for (size_t i = 0; i < count; ++i) {
      // Opens a new small group for witnesses 0, 3, 6 and so on. Fourteen witnesses give five
      // groups, the last with just 12 and 13.
      if (i % 3 == 0) {
        auto g = std::make_shared<WitnessSmallGroup>();
        g->Height = i / 3 + 1;
        // Since i is a multiple of 3 here, this flag alternates from group to group, while tag is
        // set for every fourth one (i = 0, 12, 24). The flags therefore differ between neighbours.
        g->IsBuildGroup = i % 2 == 0;
        g->tag = i % 4 == 0;
        g->IsCount = true;
        auto bg = std::make_shared<Group>();
        bg->Height = g->Height;
        bg->PreGroup = preGroup;
        if (preGroup) preGroup->NextGroup = bg.get();
        preGroup = bg;
        g->BlockGroup = bg;
        if (!groups.empty()) {
          g->PreGroup = groups.back();
          groups.back()->NextGroup = g.get();
        }
        groups.push_back(g);
      }
      // An election need not end where a small group ends. With perBig 2 and four witnesses, the
      // second election starts at witness 2, inside the first group.
      if (i % perBig == 0) big = std::make_shared<WitnessBigGroup>();
      auto& g = groups.back();
      auto w = std::make_shared<Witness>();
      // Seeds run from 1 to 200 and then repeat, so witness 200 has the address of witness 0.
      // CreateBlockTime below still tells them apart.
      w->Addr = std::make_shared<AddressCoin>(A(static_cast<uint8_t>(i % 200 + 1)));
      w->Puk = std::string(32, static_cast<char>(i));
      w->CreateBlockTime = static_cast<int64_t>(1000 + i);
      w->Score = i;
      w->VoteNum = i * 2;
      w->BlockHeight = height;
      w->CheckIsMining = i % 2;
      w->SignExist = i % 3 == 0;
      w->createTime = std::chrono::seconds(1700000000 + i);
      w->sleepTime = 0;
      auto v = std::make_shared<VoteScore>();
      v->Witness = w->Addr;
      v->Addr = std::make_shared<AddressCoin>(A(250));
      v->Scores = 7;
      v->Vote = 9;
      w->Votes.push_back(v);
      w->Group = g.get();
      // Membership is recorded on both sides: the witness points to its election and the election
      // lists the witness, oldest first.
      w->WitnessBigGroup = big;
      big->Witnesses.push_back(w);
      auto b = std::make_shared<Block>();
      b->Id = "block" + std::to_string(height);
      // The oldest block names a predecessor that has no object behind it. A restore does not
      // bring this text back: there the oldest block has an empty PreBlockID.
      b->PreBlockID = preBlock ? preBlock->Id : "genesis";
      b->Height = height++;
      // Counted blocks survive both kinds of restore. A test that wants them treated differently
      // clears this flag afterwards.
      b->isCount = true;
      b->PreBlock = preBlock;
      if (preBlock) preBlock->NextBlock = b.get();
      b->Witness = w.get();
      b->Group = g->BlockGroup;
      g->BlockGroup->Blocks.push_back(b.get());
      preBlock = b.get();
      w->Block = b;
      w->PreWitness = preW;
      if (preW) preW->NextWitness = w.get();
      preW = w.get();
      g->Witness.push_back(w);
    }
    // Installing the newest group is enough to keep the older ones alive, because each holds its
    // predecessor through PreGroup.
    n.wc->InstallLastGroup(groups.back());
    // The position is clamped to the oldest group. Five groups and current 2 give index 5 - 1 - 2
    // = 2, the group of height 3; with a single group the result is index 0 whatever was asked.
    n.wc->WitnessGroup = groups[groups.size() - 1 - std::min(current, groups.size() - 1)];
    // After the loop height is one past the newest block, so the current height is that of the
    // newest block itself.
    n.chain->SetCurrentBlock(height - 1, "hash");
    n.chain->No = 3;
    n.chain->SetStartingBlock(1, 99);
    n.chain->PulledStates = 5;
    n.chain->HighestBlock = 8;
    n.chain->StopSyncBlock = 1;
    // Set to true so that a restore, which leaves it false, can be told from a chain that was not
    // touched.
    n.chain->SyncBlockFinish = true;
  }

  // Gives the maps entries under different addresses and mostly different numbers, so that a value
  // restored into the wrong map shows up in the comparison. Some entries are edge cases on
  // purpose: a null deposit, a zero amount and an empty list of lights.
  static void FillBalance(Chain& c) {
    BalanceManager& m = *c.Balance;
    m.countTotal = 42;
    auto d = std::make_shared<DepositInfo>();
    d->WitnessAddr = A(1);
    d->SelfAddr = A(2);
    d->Value = 500;
    d->Name = "w";
    d->Height = 3;
    // The deposit under A(2) is the one the restore test later picks as the node's own, by setting
    // coinbase_ to that address.
    m.depositWitness.Store(S(A(2)), d);
    m.depositCommunity.Store(S(A(3)), d);
    m.depositLight.Store(S(A(4)), nullptr);
    m.depositVote.Store(S(A(5)), d);
    m.witnessVote.Store(S(A(6)), 11);
    m.communityVote.Store(S(A(7)), 12);
    m.lastVoteOp.Store(S(A(8)), 13);
    m.addBlockNum.Store("b58", 14);
    m.addBlockReward.Store("b58", 15);
    m.blockIndex.Store("b58", 16);
    // 300 needs more than eight bits, so a ratio narrowed to a byte would come back as 44.
    m.witnessRatio.Store(S(A(9)), 300);
    m.lastDistributeHeight = 17;
    m.witnessRewardPool.Store(S(A(10)), BigInt::FromUint64(123456789));
    m.communityRewardPool.Store(S(A(11)), BigInt::FromUint64(0));
    m.nameNetRewardPool.Store(S(A(12)), BigInt::FromUint64(5));
    m.addrReward.Store(S(A(13)), BigInt::FromUint64(77));
    m.witnessMapCommunitys.Store(S(A(14)), {A(15), A(16)});
    m.communityMapLights.Store(S(A(17)), {});
    auto fg = std::make_shared<DepositFreeGasItem>();
    fg->Owner = A(18);
    fg->Deposit = 100;
    fg->DepositHeight = 4;
    fg->LimitCount = 9;
    m.freeGasAddrSet.Store(S(A(18)), fg);
    for (size_t i = 0; i < 100; ++i) m.txAveGas.AllGas[i] = i + 1;
    m.txAveGas.Index = 37;
    auto items = std::make_shared<OtherDeposit::Items>();
    auto it = std::make_shared<TxItem>();
    // These bytes are not valid UTF-8 and include a zero. Other deposits travel as JSON text, so
    // the key survives only if the conversion escapes such bytes in a reversible way.
    it->Addr = AddressCoin(std::vector<uint8_t>{0xff, 0xfe, 0x00, 0x80});
    it->Value = 8;
    it->Name = "n";
    it->VoteType = 4;
    it->LockupHeight = 6;
    items->Store(S(it->Addr), it);
    // An item without an address, stored under a key that is not derived from one.
    auto it2 = std::make_shared<TxItem>();
    it2->Value = 1;
    items->Store("plain", it2);
    m.otherDeposit.byClass.Store(48, items);
    auto bw = std::make_shared<BackupWitness>();
    bw->Addr = std::make_shared<AddressCoin>(A(20));
    bw->Puk = "puk";
    bw->Score = 3;
    bw->VoteNum = 4;
    // The same candidate object goes into the list and the map, so both views describe one
    // witness.
    c.WitnessBackup->witnesses.push_back(bw);
    c.WitnessBackup->witnessesMap.Store(S(A(20)), bw);
    auto vs = std::make_shared<VoteScore>();
    vs->Witness = std::make_shared<AddressCoin>(A(21));
    vs->Addr = std::make_shared<AddressCoin>(A(22));
    vs->Scores = 5;
    vs->Vote = 6;
    c.WitnessBackup->VoteCommunity.Store(S(A(21)), {vs});
    c.WitnessBackup->VoteList.Store(S(A(22)), vs);
    c.WitnessBackup->LightNode.Store(S(A(23)), vs);
    c.WitnessBackup->Blacklist.Store(S(A(24)), 2);
  }

  // The record without the identity texts, which differ between objects.
  static protos::SnapshotChain Decode(const std::string& bytes) {
    protos::SnapshotChain r;
    EXPECT_FALSE(r.Unmarshal(bytes));
    // The identity text is what ties a queued witness to its election's entries on restore, so a
    // record blanked here is good for comparing but not for restoring.
    auto blank = [](std::vector<protos::SnapshotWitness>& l) {
      for (auto& w : l) w.PtrAddr.clear();
    };
    if (r.WitnessChain) {
      auto& wc = *r.WitnessChain;
      blank(wc.Witness);
      blank(wc.WitnessNotGroup);
      for (auto& g : wc.SmallGroup) blank(g.Witness);
      for (auto& g : wc.BigGroup) blank(g.Witnesses);
    }
    return r;
  }
  static std::string Canon(const std::string& bytes) { return *Decode(bytes).Marshal(); }

  // Clock and Log stay null, so restores run here untimed and without a logger.
  ChainSnapshotContext Ctx() {
    ChainSnapshotContext c;
    c.Balance.Tasks = threads_.Starter();
    // Reads coinbase_ at the time of the call, so a test can set the address after the snapshot
    // object exists. While it is unset the node has no deposit of its own.
    c.Balance.Coinbase = [this] { return coinbase_; };
    return c;
  }

  Threads threads_;
  std::optional<std::string> coinbase_;
};

// Both counts make 261 small groups and 261 elections, as 780 / 3 = 260 and the last group holds
// one or two witnesses. Only the number of witnesses differs, so that is what crosses the limit,
// for the full and the light form alike.
TEST_F(ChainSnap, WitnessLimit) {
  for (auto [count, ok] : {std::pair{781, true}, std::pair{782, false}}) {
    SCOPED_TRACE(count);
    Node n = MakeNode();
    Build(n, count, 3);
    ChainSnapshot s(*n.chain, Ctx());
    auto r = s.SnapshotSerialize();
    EXPECT_EQ(r.has_value(), ok);
    if (!ok) {
      EXPECT_TRUE(platform::error::Is(r.error(), ErrSnapshotSizeTooBig));
    }
    auto l = s.LightSnapshotSerialize();
    EXPECT_EQ(l.has_value(), ok);
  }
}

TEST_F(ChainSnap, QueuedWitnessesMustBelongToTheLastElection) {
  Node n = MakeNode();
  // Nine witnesses with six per election: witnesses 0 to 5 share the first election and 6 to 8 the
  // second. The newest group thus lies in one and the oldest in the other.
  Build(n, 9, 6);
  ChainSnapshot s(*n.chain, Ctx());
  Witness* last = n.wc->LastGroup()->Witness.back().get();
  Witness* first = n.wc->LastGroup()->PreGroup->PreGroup->Witness.front().get();
  ASSERT_NE(last->WitnessBigGroup, first->WitnessBigGroup);
  auto queued = std::make_shared<Witness>();
  queued->WitnessBigGroup = last->WitnessBigGroup;
  n.wc->witnessNotGroup.push_back(queued);
  ASSERT_TRUE(s.SnapshotSerialize().has_value());
  // Moving the queued witness to the older election is the only change since the successful call,
  // so the skip error comes from that mismatch.
  queued->WitnessBigGroup = first->WitnessBigGroup;
  auto r = s.SnapshotSerialize();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(platform::error::Is(r.error(), ErrSnapshotSkip));
  // No elections at all: both print 0x0.
  for (auto* g = n.wc->LastGroup(); g; g = g->PreGroup.get())
    for (auto& w : g->Witness) w->WitnessBigGroup.reset();
  queued->WitnessBigGroup.reset();
  EXPECT_TRUE(s.SnapshotSerialize().has_value());
}

TEST_F(ChainSnap, SerialiseWithoutCurrentGroupFails) {
  // Without Build the schedule has no current group, and the serialiser must report this rather
  // than follow a null pointer.
  Node n = MakeNode();
  ChainSnapshot s(*n.chain, Ctx());
  auto r = s.SnapshotSerialize();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(platform::error::Is(r.error(), ErrSnapshotNoGroup));
}

TEST_F(ChainSnap, RestoreRebuildsTheSameChain) {
  Node a = MakeNode();
  Build(a, 14, 6, 2);
  FillBalance(*a.chain);
  auto queued = std::make_shared<Witness>();
  queued->Addr = std::make_shared<AddressCoin>(A(77));
  Witness* lastW = a.wc->LastGroup()->Witness.back().get();
  queued->WitnessBigGroup = lastW->WitnessBigGroup;
  // The queued witness joins the newest election as a third member, yet it is not in the linked
  // list. The election's Keys are therefore expected to hold two entries, not three.
  lastW->WitnessBigGroup->Witnesses.push_back(queued);
  a.wc->witnessNotGroup.push_back(queued);
  ChainSnapshot sa(*a.chain, Ctx());
  auto bytes = sa.SnapshotSerialize();
  ASSERT_TRUE(bytes) << bytes.error().Text();
  protos::SnapshotChain rec = Decode(*bytes);
  EXPECT_EQ(rec.WitnessChain->Witness.size(), 14u);
  EXPECT_EQ(rec.WitnessChain->CurrentSmallGroupIndex, 2);
  EXPECT_EQ(rec.WitnessChain->BigGroup.size(), 3u);
  EXPECT_EQ(rec.WitnessChain->BigGroup[0].Keys.size(), 2u);  // 12 and 13, newest first

  // Set only after the first chain was serialised, so the record carries no node witness and the
  // restore has to find it among the deposits.
  coinbase_ = S(A(2));
  // All blocks are counted, so the full and the light restore must give the same chain.
  for (bool light : {false, true}) {
    SCOPED_TRACE(light);
    Node b = MakeNode();
    ChainSnapshot sb(*b.chain, Ctx());
    Error err = light ? sb.LightSnapshotDeSerialize(*bytes) : sb.SnapshotDeSerialize(*bytes);
    ASSERT_FALSE(err) << err.Text();
    // The record says true, but a restored chain starts as not yet synchronised.
    EXPECT_FALSE(b.chain->SyncBlockFinish.load());
    EXPECT_EQ(b.chain->No.load(), 3u);
    EXPECT_EQ(b.chain->GetCurrentBlockHash(), "hash");
    EXPECT_EQ(b.chain->GetStartBlockTime(), 99u);
    // Witnesses, blocks, block groups and small groups in the same order, newest first.
    std::vector<std::string> wa, wb;
    // Starting at the last witness of the newest group and following PreWitness visits the whole
    // list. The group height in the text also checks that the witness landed in the right small
    // group.
    for (Witness* w = a.wc->LastGroup()->Witness.back().get(); w; w = w->PreWitness)
      wa.push_back(snapconv::witnessKey(*w) + w->Block->Id + std::to_string(w->Group->Height));
    for (Witness* w = b.wc->LastGroup()->Witness.back().get(); w; w = w->PreWitness) {
      wb.push_back(snapconv::witnessKey(*w) + w->Block->Id + std::to_string(w->Group->Height));
      EXPECT_EQ(w->Block->Witness, w);
      if (w->NextWitness) {
        EXPECT_EQ(w->NextWitness->PreWitness, w);
      }
      EXPECT_EQ(w->StopMining->Offer(), false);  // one signal queued already
    }
    EXPECT_EQ(wa, wb);
    std::vector<std::string> ba, bb;
    for (Block* x = a.wc->LastGroup()->Witness.back()->Block.get(); x; x = x->PreBlock)
      ba.push_back(x->Id);
    for (Block* x = b.wc->LastGroup()->Witness.back()->Block.get(); x; x = x->PreBlock) {
      bb.push_back(x->Id);
      if (!x->PreBlock) {
        // The oldest block has no predecessor in the record, so its "genesis" text from Build is
        // gone.
        EXPECT_EQ(x->PreBlockID, "");
      }
      if (x->NextBlock) {
        EXPECT_EQ(x->NextBlock->PreBlock, x);
      }
    }
    EXPECT_EQ(ba, bb);
    std::vector<uint64_t> ga, gb;
    for (Group* g = a.wc->LastGroup()->BlockGroup.get(); g; g = g->PreGroup.get())
      ga.push_back(g->Height);
    for (Group* g = b.wc->LastGroup()->BlockGroup.get(); g; g = g->PreGroup.get()) {
      gb.push_back(g->Height);
      for (Block* x : g->Blocks) EXPECT_EQ(x->Group.get(), g);
    }
    EXPECT_EQ(ga, gb);
    std::vector<uint64_t> sa2, sb2;
    for (auto* g = a.wc->LastGroup(); g; g = g->PreGroup.get()) sa2.push_back(g->Height);
    for (auto* g = b.wc->LastGroup(); g; g = g->PreGroup.get()) {
      sb2.push_back(g->Height);
      for (auto& w : g->Witness) EXPECT_EQ(w->Group, g);
    }
    EXPECT_EQ(sa2, sb2);
    // Compared by height, since the groups are different objects in the two chains; here both are
    // at height 3.
    EXPECT_EQ(b.wc->WitnessGroup->Height, a.wc->WitnessGroup->Height);
    ASSERT_EQ(b.wc->witnessNotGroup.size(), 1u);
    EXPECT_EQ(S(*b.wc->witnessNotGroup[0]->Addr), S(A(77)));
    // The schedule must use the very candidate set the chain owns, whereas the balance manager is
    // expected to point to a different one.
    EXPECT_EQ(b.wc->witnessBackup, b.chain->WitnessBackup.get());
    EXPECT_NE(b.chain->Balance->witnessBackup, b.chain->WitnessBackup.get());
    // Big-group members are the list's witnesses.
    Witness* nb = b.wc->LastGroup()->Witness.back().get();
    // nb is witness 13 and its election starts with 12. Comparing pointers shows that the election
    // shares the witness objects of the linked list and does not hold copies.
    EXPECT_EQ(nb->WitnessBigGroup->Witnesses.front().get(), nb->PreWitness);
    // The node's own deposit gives the node witness.
    ASSERT_TRUE(b.chain->Balance->nodeWitness);
    EXPECT_EQ(b.chain->Balance->nodeWitness->Value, 500u);
    EXPECT_EQ(b.chain->Balance->nodeWitness->Name, "w");
    // Maps: a 16-bit ratio and a key of raw address bytes come back as written.
    EXPECT_EQ(b.chain->Balance->witnessRatio.Load(S(A(9))).value_or(0), 300);
    // The height of the last distribution: without it the witness pools would be paid early.
    EXPECT_EQ(b.chain->Balance->lastDistributeHeight.load(), 17u);
    EXPECT_EQ(rec.Balance->LastDistributeHeight, 17u);
    auto items = b.chain->Balance->otherDeposit.byClass.Load(48);
    ASSERT_TRUE(items && *items);
    // The explicit length matters: without it the string would stop at the zero byte and hold two
    // bytes instead of four.
    auto raw = (*items)->Load(std::string("\xff\xfe\x00\x80", 4));
    ASSERT_TRUE(raw && *raw);
    EXPECT_EQ((*raw)->Value, 8u);
    EXPECT_EQ((*raw)->VoteType, 4);
    EXPECT_TRUE((*items)->Load("plain").has_value());
    // A second snapshot of the restored chain is the first, but for the flag never restored.
    auto again = sb.SnapshotSerialize();
    ASSERT_TRUE(again) << again.error().Text();
    protos::SnapshotChain want = Decode(*bytes);
    want.SyncBlockFinish = false;
    want.WitnessChain->Block.back().PreBlockID = std::string();
    for (auto& g : want.WitnessChain->SmallGroup)
      if (g.BlockGroup)
        g.BlockGroup->Blocks.front().PreBlockID = g.BlockGroup->Blocks.front().PreBlockID;
    protos::SnapshotChain got = Decode(*again);
    got.Balance->NodeWitness.reset();  // the node's own deposit, found on restore
    // Balance and candidate set are compared as marshalled bytes, so their recorded fields all
    // count. Blocks are compared by number and by the newest one alone.
    EXPECT_EQ(*got.Balance->Marshal(), *want.Balance->Marshal());
    EXPECT_EQ(*got.WitnessBackup->Marshal(), *want.WitnessBackup->Marshal());
    EXPECT_EQ(got.WitnessChain->Block.size(), want.WitnessChain->Block.size());
    EXPECT_EQ(*got.WitnessChain->Block.front().Marshal(),
              *want.WitnessChain->Block.front().Marshal());
  }
}

TEST_F(ChainSnap, FullRestoreDropsUncountedNewBlocksLightKeepsThem) {
  Node a = MakeNode();
  Build(a, 9, 9, 1);
  // The newest witness's block is not counted and above the current height.
  Witness* w = a.wc->LastGroup()->Witness.back().get();
  // The newest block has height 9 and the current height becomes 8. Being uncounted and above the
  // current height, it is dropped by the full restore and kept by the light one.
  w->Block->isCount = false;
  a.chain->SetCurrentBlock(w->Block->Height - 1, "h");
  // An uncounted block at the current height stays under both.
  w->PreWitness->Block->isCount = false;
  ChainSnapshot sa(*a.chain, Ctx());
  auto bytes = sa.SnapshotSerialize();
  ASSERT_TRUE(bytes);
  // Each witness, newest first, with its block or none.
  std::vector<std::string> walk[2];
  // The flag is also the index into walk: 0 for the full restore, 1 for the light one.
  for (bool light : {false, true}) {
    Node b = MakeNode();
    ChainSnapshot sb(*b.chain, Ctx());
    ASSERT_FALSE(light ? sb.LightSnapshotDeSerialize(*bytes) : sb.SnapshotDeSerialize(*bytes));
    for (Witness* x = b.wc->LastGroup()->Witness.back().get(); x; x = x->PreWitness)
      walk[light].push_back(snapconv::witnessKey(*x) + (x->Block ? x->Block->Id : "none"));
  }
  // Dropping a block must not drop its witness, so both walks still have nine entries.
  ASSERT_EQ(walk[0].size(), 9u);
  ASSERT_EQ(walk[1].size(), 9u);
  EXPECT_EQ(walk[0][0], snapconv::witnessKey(*w) + "none");
  EXPECT_EQ(walk[1][0], snapconv::witnessKey(*w) + w->Block->Id);
  // Past the newest witness the walks must agree. This covers block 8, which is uncounted too but
  // not above the current height.
  EXPECT_EQ(std::vector(walk[0].begin() + 1, walk[0].end()),
            std::vector(walk[1].begin() + 1, walk[1].end()));
}

TEST_F(ChainSnap, FailedRestoreLeavesTheChainAsItWas) {
  Node a = MakeNode();
  Build(a, 6, 6);
  ChainSnapshot sa(*a.chain, Ctx());
  auto bytes = sa.SnapshotSerialize();
  ASSERT_TRUE(bytes);
  protos::SnapshotChain good;
  // Unmarshalled directly rather than through Decode, because the cases need the identity texts in
  // place to get as far as the fault they contain.
  ASSERT_FALSE(good.Unmarshal(*bytes));

  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    Error want;
  };
  // The good record is captured by value and copied again on every call, so edits do not add up
  // between cases or between the two restores of one case.
  auto edit = [&](std::function<void(protos::SnapshotChain&)> f) {
    return [good, f] {
      protos::SnapshotChain r = good;
      f(r);
      return *r.Marshal();
    };
  };
  std::vector<Case> cases = {
      {"no witness chain", edit([](auto& r) { r.WitnessChain.reset(); }), ErrSnapshotIncomplete},
      {"no candidate set", edit([](auto& r) { r.WitnessBackup.reset(); }), ErrSnapshotIncomplete},
      {"index past the end", edit([](auto& r) {
         // The list has two groups here, so index 2 is the first one out of range.
         r.WitnessChain->CurrentSmallGroupIndex =
             static_cast<int32_t>(r.WitnessChain->SmallGroup.size());
       }),
       ErrSnapshotGroupIndex},
      {"negative index", edit([](auto& r) { r.WitnessChain->CurrentSmallGroupIndex = -1; }),
       ErrSnapshotGroupIndex},
      {"no elections", edit([](auto& r) { r.WitnessChain->BigGroup.clear(); }),
       ErrSnapshotNoBigGroup},
      {"unknown queued witness", edit([](auto& r) {
         // A queued witness whose identity text matches no election member, so the restore cannot
         // attach it.
         protos::SnapshotWitness w;
         w.PtrAddr = "0xdead";
         r.WitnessChain->WitnessNotGroup.push_back(w);
       }),
       ErrSnapshotInternal},
      // One more than the serialiser writes; before, the restore matched them in square time.
      {"782 witnesses", edit([](auto& r) {
         auto& ws = r.WitnessChain->Witness;
         while (ws.size() < 782) ws.push_back(ws.back());
       }),
       ErrSnapshotTooLong},
      {"782 blocks", edit([](auto& r) {
         auto& bs = r.WitnessChain->Block;
         while (bs.size() < 782) bs.push_back(bs.back());
       }),
       ErrSnapshotTooLong},
  };
  // The target has contents of its own, different from the record's, so a restore that changed
  // something before failing would be noticed.
  Node b = MakeNode();
  Build(b, 4, 2);
  FillBalance(*b.chain);
  ChainSnapshot sb(*b.chain, Ctx());
  auto before = sb.SnapshotSerialize();
  ASSERT_TRUE(before);
  BalanceManager* balance = b.chain->Balance.get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool light : {false, true}) {
      std::string in = c.bytes();
      Error err = light ? sb.LightSnapshotDeSerialize(in) : sb.SnapshotDeSerialize(in);
      EXPECT_TRUE(platform::error::Is(err, c.want)) << err.Text();
    }
  }
  // Bytes that do not parse as a record. Only some error is required here, not a particular one.
  EXPECT_TRUE(sb.SnapshotDeSerialize(std::string("\xff\xff\xff", 3)));
  auto after = sb.SnapshotSerialize();
  ASSERT_TRUE(after);
  // The raw bytes are compared, identity texts included, so this also shows that the witnesses are
  // still the same objects and not equal rebuilt ones.
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(b.chain->Balance.get(), balance);
  // A successful restore would have left this false.
  EXPECT_TRUE(b.chain->SyncBlockFinish.load());
}

TEST_F(ChainSnap, BalanceConversions) {
  // Absent coinbase deposit: no node witness, whatever the record holds.
  protos::SnapshotBalanceManager r;
  r.NodeWitness.emplace().Value = 9;
  // 0x10002 does not fit 16 bits. The restored vote type is expected to be 2, the low 16 bits.
  r.NodeWitness->VoteType = 0x10002;
  r.NodeWitness->LockupHeight = 12;
  auto& gas = r.TxAveGas.emplace();
  // 130 values for 100 slots: the first 100 are kept and the rest ignored, so slot 99 holds 100.
  for (uint64_t i = 0; i < 130; ++i) gas.AllGas.push_back(i + 1);
  gas.Index = 5;
  // A class whose text does not parse is left out, without spoiling class 2 beside it, whose null
  // address is accepted.
  r.OtherDeposit[1] = "not json";
  r.OtherDeposit[2] = R"({"k":{"Addr":null,"Value":3,"Name":"x","VoteType":1,"LockupHeight":2}})";
  // Empty bytes stand for the amount zero.
  r.AddrReward["neg"] = std::string();
  r.WitnessRatio["w"] = 300;
  // Stored under the key that the second conversion uses as coinbase. Until a coinbase is given,
  // this deposit does not make a node witness.
  auto& d = r.DepositWitness["cb"].emplace();
  d.SelfAddr = "self";
  d.Value = 70;
  d.Name = "nm";
  Node n = MakeNode();
  std::unique_ptr<WitnessBackup> own;
  snapconv::BalanceContext none;
  auto m = snapconv::toBalanceManager(&r, n.chain.get(), own, nullptr, nullptr, none);
  EXPECT_FALSE(m->nodeWitness);
  EXPECT_EQ(m->txAveGas.AllGas[99], 100u);
  EXPECT_EQ(m->txAveGas.Index, 5u);
  EXPECT_FALSE(m->otherDeposit.byClass.Load(1).has_value());
  ASSERT_TRUE(m->otherDeposit.byClass.Load(2).has_value());
  EXPECT_EQ((*(*m->otherDeposit.byClass.Load(2))->Load("k"))->Value, 3u);
  EXPECT_EQ(m->addrReward.Load("neg")->Sign(), 0);
  snapconv::BalanceContext cb;
  cb.Coinbase = [] { return std::optional<std::string>("cb"); };
  // The node witness is now put together from two sources: value 70, name and address come from
  // the deposit under "cb", vote type and lockup height from the record's NodeWitness. The
  // record's own value of 9 is not used.
  m = snapconv::toBalanceManager(&r, n.chain.get(), own, nullptr, nullptr, cb);
  ASSERT_TRUE(m->nodeWitness);
  EXPECT_EQ(m->nodeWitness->Value, 70u);
  EXPECT_EQ(m->nodeWitness->Name, "nm");
  EXPECT_EQ(m->nodeWitness->VoteType, 2);
  EXPECT_EQ(m->nodeWitness->LockupHeight, 12u);
  EXPECT_EQ(S(m->nodeWitness->Addr), "self");
  // A negative amount is written as its magnitude.
  BalanceManager bm(n.chain.get(), nullptr, nullptr, nullptr, 0);
  // 5 - 12 is -7, written as the single byte 7, so the sign is lost on the way through a snapshot.
  bm.addrReward.Store("a", BigInt::FromUint64(5) - BigInt::FromUint64(12));
  auto w = snapconv::toSnapshotBalanceManager(bm, none);
  EXPECT_EQ(w.AddrReward["a"], std::string("\x07", 1));
  // Absent balance record: an empty manager.
  auto e = snapconv::toBalanceManager(nullptr, n.chain.get(), own, nullptr, nullptr, none);
  EXPECT_EQ(e->countTotal.load(), 0u);
}

TEST_F(ChainSnap, NamesAndAdapter) {
  Node n = MakeNode();
  auto s = std::make_shared<ChainSnapshot>(*n.chain, Ctx());
  // The adapter shares ownership of the snapshot and offers its light form under the ordinary
  // SnapshotName, so the two are told apart by name.
  LightChainSnapshot light(s);
  EXPECT_EQ(s->SnapshotName(), "snapshot_chain");
  EXPECT_EQ(light.SnapshotName(), "light_snapshot_chain");
  EXPECT_TRUE(s->SnapshotExtStorage().empty());
  s->SnapshotCallback(true);
}

}  // namespace
}  // namespace wuzo_chain::mining
