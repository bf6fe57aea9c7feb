#include "wuzo_chain/mining/consensus/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "platform/clock/testing/manual_clock.h"
#include "utils/bytes.h"
#include "wuzo_chain/mining/accounting/witness_backup.h"
#include "wuzo_chain/mining/consensus/election.h"
#include "wuzo_chain/mining/testing/test_node.h"

namespace wuzo_chain::mining {
namespace schedule_test {

using namespace std::chrono_literals;
using platform::clock::Duration;
using platform::clock::testing::ManualClock;

std::string Bytes(const AddressCoin& a) { return std::string(a.Bytes().begin(), a.Bytes().end()); }

// A node with a schedule on the manual clock; due slot tasks are recorded.
class Schedule : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }

  void Make(ScheduleContext extra) {
    wc_.reset();
    node_.reset();
    auto n = testing::TestNode::Make(clock_, clock_);
    ASSERT_TRUE(n) << n.error().Text();
    node_ = std::move(*n);
    ScheduleContext ctx = std::move(extra);
    ctx.Settings = &node_->Context().Settings();
    ctx.Keystore = node_->Env().Keystore();
    ctx.State = &node_->State();
    ctx.Clock = &node_->Context().Clock();
    ctx.SupplementBuildGroup = [this](const WitnessRef& w, Duration d) {
      std::lock_guard l(mu_);
      supplement_.push_back({w.get(), d});
    };
    ctx.SyncBuildBlock = [this](const WitnessRef& w, Duration d) {
      std::lock_guard l(mu_);
      build_.push_back({w.get(), d});
    };
    wc_ = std::make_unique<WitnessChain>(&node_->LongChain(),
                                         node_->LongChain().WitnessBackup.get(), std::move(ctx));
  }

  void TearDown() override {
    wc_.reset();
    node_.reset();
  }

  WitnessBackup& Backup() { return *node_->LongChain().WitnessBackup; }

  // A candidate whose key is 32 bytes of seed, with the given votes.
  AddressCoin Candidate(uint8_t seed, uint64_t votes = 0) {
    return CandidateKey(std::string(32, static_cast<char>(seed)), votes);
  }
  AddressCoin CandidateKey(const std::string& puk, uint64_t votes) {
    Backup().addWitness(node_->Env(), puk, 100);
    auto addr =
        keystore::adapter::crypto::BuildAddr(node_->Env().AddrPre(), utils::String2bytes(puk));
    (*Backup().witnessesMap.Load(Bytes(addr)))->VoteNum = votes;
    return addr;
  }
  AddressCoin Own(uint64_t votes = 0) {
    auto cb = node_->Keystore().GetCoinbase();
    return CandidateKey(std::string(cb->Puk.begin(), cb->Puk.end()), votes);
  }

  std::vector<WitnessSmallGroup*> Groups() {
    std::vector<WitnessSmallGroup*> out;
    WitnessSmallGroup* g = wc_->LastGroup();
    while (g && g->PreGroup) g = g->PreGroup.get();
    for (; g; g = g->NextGroup) out.push_back(g);
    return out;
  }

  struct Fired {
    Witness* w;
    Duration delay;
  };
  std::vector<Fired> Supplement() {
    std::lock_guard l(mu_);
    return supplement_;
  }
  std::vector<Fired> Build() {
    std::lock_guard l(mu_);
    return build_;
  }

  ManualClock clock_;
  std::unique_ptr<testing::TestNode> node_;
  std::unique_ptr<WitnessChain> wc_;
  std::mutex mu_;
  std::vector<Fired> supplement_, build_;
};

TEST_F(Schedule, GroupSizeFollowsTheCandidateCount) {
  // 1, 2, 3, 4 candidates give groups of 1, 2, 3 and 3 witnesses.
  for (int n : {1, 2, 3, 4}) {
    SCOPED_TRACE(n);
    Make({});
    for (int i = 0; i < n; ++i) Candidate(static_cast<uint8_t>(10 + i));
    WitnessSmallGroup* g = wc_->AdditionalWitnessBackup();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Witness.size(), static_cast<size_t>(std::min(n, 3)));
  }
}

TEST_F(Schedule, MadeForItsChain) {
  Chain& chain = node_->LongChain();
  ScheduleContext ctx;
  ctx.Clock = &node_->Context().Clock();
  auto wc = WitnessChain::Make(chain, ctx);
  EXPECT_EQ(chain.WitnessChain, wc);
  EXPECT_EQ(wc->chain, &chain);
  EXPECT_EQ(wc->witnessBackup, chain.WitnessBackup.get());
  EXPECT_EQ(wc->WitnessGroup, nullptr);
  chain.WitnessChain.reset();
}

TEST_F(Schedule, FirstGroupOfAnEmptySchedule) {
  Candidate(1);
  Candidate(2);
  Candidate(3);
  wc_->BuildWitnessGroup(true, false);
  ASSERT_NE(wc_->WitnessGroup, nullptr);
  WitnessSmallGroup& g = *wc_->WitnessGroup;
  EXPECT_EQ(g.Height, 1u);
  EXPECT_FALSE(g.tag);
  ASSERT_EQ(g.Witness.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(g.Witness[i]->CreateBlockTime, i + 1);
    EXPECT_EQ(g.Witness[i]->Group, &g);
    EXPECT_NE(g.Witness[i]->WitnessBigGroup, nullptr);
  }
  EXPECT_EQ(g.Witness[0]->NextWitness, g.Witness[1].get());
  EXPECT_EQ(g.Witness[2]->PreWitness, g.Witness[1].get());

  // The next group continues the slots and the links, and flips the tag.
  WitnessSmallGroup* next = wc_->AdditionalWitnessBackup();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Height, 2u);
  EXPECT_TRUE(next->tag);
  EXPECT_EQ(next->Witness[0]->CreateBlockTime, 4);
  EXPECT_EQ(g.Witness[2]->NextWitness, next->Witness[0].get());
  EXPECT_EQ(next->Witness[0]->PreWitness, g.Witness[2].get());
  EXPECT_EQ(next->PreGroup.get(), &g);
  EXPECT_EQ(g.NextGroup, next);
}

TEST_F(Schedule, DuplicateAddressesAreSetAside) {
  AddressCoin a = Candidate(1), b = Candidate(2), c = Candidate(3);
  auto w = [&](const AddressCoin& addr) {
    auto r = std::make_shared<Witness>();
    r->Addr = std::make_shared<AddressCoin>(addr);
    return r;
  };
  auto a1 = w(a), a2 = w(a), b1 = w(b), c1 = w(c);
  wc_->witnessNotGroup = {a1, a2, b1, c1};
  auto taken = wc_->GetOneGroupWitness();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0], a1);
  EXPECT_EQ(taken[1], b1);
  EXPECT_EQ(taken[2], c1);
  // The set-aside witness leads the list afterwards.
  ASSERT_EQ(wc_->witnessNotGroup.size(), 1u);
  EXPECT_EQ(wc_->witnessNotGroup[0], a2);
}

TEST_F(Schedule, NoCandidatesFormNoGroup) {
  EXPECT_EQ(wc_->AdditionalWitnessBackup(), nullptr);
  EXPECT_EQ(wc_->LastGroup(), nullptr);
  // Witnesses already waiting still form groups of one.
  auto r = std::make_shared<Witness>();
  r->Addr = std::make_shared<AddressCoin>(node_->Keystore().Addr(1));
  wc_->witnessNotGroup = {r};
  WitnessSmallGroup* g = wc_->AdditionalWitnessBackup();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Witness.size(), 1u);
  EXPECT_EQ(wc_->AdditionalWitnessBackup(), nullptr);
}

TEST_F(Schedule, ShortListMixesTwoElections) {
  AddressCoin a = Candidate(1), b = Candidate(2), c = Candidate(3);
  auto old = std::make_shared<Witness>();
  old->Addr = std::make_shared<AddressCoin>(c);
  wc_->witnessNotGroup = {old};
  auto taken = wc_->GetOneGroupWitness();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0], old);  // the old election first
  // Then two of the new one, without repeating c.
  EXPECT_FALSE(*taken[1]->Addr == c);
  EXPECT_FALSE(*taken[2]->Addr == c);
  // Never scheduled: their election link is the caller's to break.
  for (auto& t : taken) t->WitnessBigGroup.reset();
  (void)a;
  (void)b;
}

TEST_F(Schedule, LookaheadTopsUpToItsTarget) {
  ScheduleContext ctx;
  ctx.WitnessBackupGroup = 4;
  Make(ctx);
  Candidate(1);
  wc_->BuildWitnessGroup(true, false);
  wc_->BuildWitnessGroup(false, false);
  EXPECT_EQ(Groups().size(), 5u);  // the current group and 4 ahead
  wc_->BuildWitnessGroup(false, false);
  EXPECT_EQ(Groups().size(), 5u);  // exactly the target ahead: none
  wc_->AdditionalWitnessBackup();
  wc_->BuildWitnessGroup(false, false);
  EXPECT_EQ(Groups().size(), 7u);  // one more than the target: one more

  // Reaching a group height appends until the last group has it.
  wc_->CompensateWitnessGroupByGroupHeight(10);
  EXPECT_EQ(wc_->LastGroup()->Height, 10u);
  wc_->BuildBlockGroupForGroupHeight(12, "");
  EXPECT_EQ(wc_->LastGroup()->Height, 12u);
  wc_->BuildBlockGroupForGroupHeight(3, "");
  EXPECT_EQ(wc_->LastGroup()->Height, 12u);
  // Slot times stay one block time apart across all of them.
  auto gs = Groups();
  for (size_t i = 0; i < gs.size(); ++i) {
    EXPECT_EQ(gs[i]->Height, i + 1);
    EXPECT_EQ(gs[i]->Witness[0]->CreateBlockTime, static_cast<int64_t>(i + 1));
  }
}

TEST_F(Schedule, SupplementalCatchesUpWithTheClock) {
  Candidate(1);
  wc_->BuildWitnessGroup(true, false);
  const int64_t now = clock_.UnixSeconds();
  // A last slot exactly now still appends; one strictly later stops.
  wc_->LastGroup()->Witness.back()->CreateBlockTime = now - 1;
  wc_->BuildWitnessGroupSupplemental();
  auto gs = Groups();
  ASSERT_EQ(gs.size(), 3u);
  EXPECT_EQ(gs[1]->Witness[0]->CreateBlockTime, now);
  EXPECT_EQ(gs[2]->Witness[0]->CreateBlockTime, now + 1);
}

TEST_F(Schedule, MiningTimeArmsEachSlotOnTheClock) {
  Own();
  Candidate(2);
  Candidate(3);
  wc_->BuildWitnessGroup(true, false);
  WitnessSmallGroup& g = *wc_->WitnessGroup;
  const int64_t now = clock_.UnixSeconds();
  for (int i = 0; i < 3; ++i) g.Witness[i]->CreateBlockTime = now + 1 + i;
  int own = -1;
  for (int i = 0; i < 3; ++i) {
    if (wc_->IsOwnAddr(*g.Witness[i]->Addr)) own = i;
  }
  ASSERT_GE(own, 0);

  ASSERT_FALSE(wc_->BuildMiningTime());
  EXPECT_TRUE(g.Task);
  EXPECT_EQ(node_->LongChain().StopSyncBlock.load(), 0u);
  // Timers on the node's clock: nothing runs before its slot.
  clock_.Advance(0s);
  EXPECT_TRUE(Supplement().empty());
  EXPECT_EQ(g.Witness[own]->StopMining->Waiting(), 2u);

  // An offer cancels one of the two tasks of the own slot.
  EXPECT_TRUE(g.Witness[own]->StopMining->Offer());
  clock_.Advance(3s);
  auto sup = Supplement();
  auto built = Build();
  EXPECT_EQ(sup.size() + built.size(), 3u);
  for (auto& f : sup) EXPECT_EQ(f.delay, std::chrono::seconds(f.w->CreateBlockTime - now));
  // Armed groups are not armed again.
  ASSERT_FALSE(wc_->BuildMiningTime());
  clock_.Advance(3s);
  EXPECT_EQ(Supplement().size() + Build().size(), 3u);
}

TEST_F(Schedule, LateSlots) {
  Candidate(1);
  Candidate(2);
  wc_->BuildWitnessGroup(true, false);
  WitnessSmallGroup& g = *wc_->WitnessGroup;
  clock_.Advance(500ms);
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(ManualClock::kStart).count();

  // 1.5 block times late: armed at once with no delay, the group marked.
  g.Witness[0]->CreateBlockTime = s - 1;
  g.Witness[1]->CreateBlockTime = s - 1;
  wc_->BuildMiningTime();
  EXPECT_TRUE(g.Task);
  clock_.Advance(0s);
  ASSERT_EQ(Supplement().size(), 2u);
  EXPECT_EQ(Supplement()[0].delay, Duration(0));

  // 0.5 block times late on a node that is not the first: the task runs, the group stays
  // unmarked so that a later call looks at it again.
  g.Task = false;
  g.Witness[0]->CreateBlockTime = s;
  g.Witness[1]->CreateBlockTime = s;
  wc_->BuildMiningTime();
  EXPECT_FALSE(g.Task);
  clock_.Advance(0s);
  EXPECT_EQ(Supplement().size(), 4u);
  EXPECT_TRUE(Build().empty());
}

TEST_F(Schedule, StopAllMiningKeepsTheCurrentGroupsFirstSlot) {
  Own();
  wc_->BuildWitnessGroup(true, false);
  wc_->AdditionalWitnessBackup();
  auto gs = Groups();
  ASSERT_EQ(gs.size(), 2u);
  const int64_t now = clock_.UnixSeconds();
  gs[0]->Witness[0]->CreateBlockTime = now + 5;
  gs[1]->Witness[0]->CreateBlockTime = now + 6;
  wc_->BuildMiningTime();
  ASSERT_TRUE(gs[0]->Task && gs[1]->Task);
  EXPECT_TRUE(wc_->OwnAddrScheduled());
  wc_->StopAllMining();
  EXPECT_TRUE(gs[0]->Task);   // the current group's first slot is not cancelled
  EXPECT_FALSE(gs[1]->Task);  // the later own slot is
  clock_.Advance(10s);
  // Of the second slot's two tasks one was cancelled.
  int second = 0;
  for (auto& f : Supplement()) second += f.w == gs[1]->Witness[0].get();
  for (auto& f : Build()) second += f.w == gs[1]->Witness[0].get();
  EXPECT_EQ(second, 1);
}

TEST_F(Schedule, CompensateFinishesTheCatchUp) {
  Own();
  wc_->BuildWitnessGroup(true, false);
  wc_->WitnessGroup->Witness[0]->CreateBlockTime = clock_.UnixSeconds() - 3;
  wc_->CompensateWitnessGroup();
  EXPECT_EQ(Groups().size(), 5u);
  EXPECT_TRUE(node_->LongChain().SyncBlockFinish);
  EXPECT_TRUE(node_->Context().Settings().AlreadyMining);
  EXPECT_GT(wc_->LastGroup()->Witness.back()->CreateBlockTime, clock_.UnixSeconds());
}

TEST_F(Schedule, CuttingHistoryReleasesTheEarlierGroups) {
  Candidate(1);
  wc_->BuildWitnessGroup(true, false);
  for (int i = 0; i < 5; ++i) wc_->AdditionalWitnessBackup();
  auto gs = Groups();
  std::weak_ptr<WitnessSmallGroup> first = wc_->WitnessGroup;
  std::weak_ptr<Witness> firstSlot = gs[0]->Witness[0];
  wc_->WitnessGroup = wc_->Ref(gs[3]);
  wc_->CutHistoryBefore(gs[3]);
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(firstSlot.expired());
  EXPECT_EQ(gs[3]->PreGroup, nullptr);
  EXPECT_EQ(gs[3]->Witness[0]->PreWitness, nullptr);
  EXPECT_EQ(Groups().size(), 3u);
}

}  // namespace schedule_test
}  // namespace wuzo_chain::mining
