/*
 * Checks the election code on small candidate sets: blacklist limits and counts, the split into
 * scheduled and backup witnesses, the order within a round, and the score and name lookups. The
 * fixture gives a test its own node on a manual clock, and its helpers put candidates with chosen
 * votes straight into that node's WitnessBackup. The tests then run the election functions on this
 * shared state and look at both the results and what is left in the maps. BlackListLimit and
 * OrderWitness need no node and work on plain values.
 */
#include "wuzo_chain/mining/consensus/election.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/clock/testing/manual_clock.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/mining/testing/test_node.h"

namespace wuzo_chain::mining {
namespace election_test {

using platform::clock::testing::ManualClock;

// The maps of WitnessBackup are keyed by raw address bytes, so the tests build their keys with
// this.
std::string Bytes(const AddressCoin& a) { return std::string(a.Bytes().begin(), a.Bytes().end()); }

class Election : public ::testing::Test {
 protected:
  // Runs before each test, so counts and candidates of one test do not reach the next.
  void SetUp() override {
    auto n = testing::TestNode::Make(clock_, clock_);
    ASSERT_TRUE(n) << n.error().Text();
    node_ = std::move(*n);
  }
  WitnessBackup& Backup() { return *node_->LongChain().WitnessBackup; }

  AddressCoin Candidate(uint8_t seed, uint64_t votes = 0) { return Add(*node_, seed, votes); }
  // Takes the node as an argument so that a test with two nodes can fill both. The key is 32 bytes
  // of the seed, so equal seeds give the same candidate. The entry must be registered before its
  // votes are set, because the loaded entry is dereferenced without a check.
  static AddressCoin Add(testing::TestNode& node, uint8_t seed, uint64_t votes) {
    std::string puk(32, static_cast<char>(seed));
    node.LongChain().WitnessBackup->addWitness(node.Env(), puk, 100);
    auto addr =
        keystore::adapter::crypto::BuildAddr(node.Env().AddrPre(), utils::String2bytes(puk));
    (*node.LongChain().WitnessBackup->witnessesMap.Load(Bytes(addr)))->VoteNum = votes;
    return addr;
  }

  ManualClock clock_;
  std::unique_ptr<testing::TestNode> node_;
};

// The expected values follow from 259200 at one second per block. Two candidates halve it to
// 129600; from three on it is divided by the 21 / 3 = 7 groups, which truncates to 37028, and 25
// candidates change nothing more. At two seconds per block the same division gives 18514.
TEST(BlackListLimit, Table) {
  struct Case {
    uint64_t candidates;
    int64_t blockTime;
    uint64_t backupMax;
    uint64_t want;
  };
  const Case cases[] = {
      {1, config::kSecond, 21, 259200},
      {2, config::kSecond, 21, 129600},
      {3, config::kSecond, 21, 37028},
      {25, config::kSecond, 21, 37028},
      {3, 2 * config::kSecond, 21, 18514},
      // Fewer than three scheduled per round divide by one group, not by zero.
      {3, config::kSecond, 2, 259200},
      {5, config::kSecond, 0, 259200},
      // No candidate: no limit to compare with.
      {0, config::kSecond, 21, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidates);
    EXPECT_EQ(BlackListLimit(c.candidates, {c.blockTime, c.backupMax}), c.want);
  }
}

TEST_F(Election, BlacklistCounts) {
  AddressCoin a = Candidate(1), b = Candidate(2);
  AddressCoin stranger = node_->Keystore().Addr(9);
  ElectionSettings s;
  EXPECT_FALSE(FindWitnessInBlackList(Backup(), stranger, s));  // no count
  AddBlackList(Backup(), stranger);
  AddBlackList(Backup(), stranger);
  SubBlackList(Backup(), stranger);  // not a candidate: unchanged
  EXPECT_EQ(*Backup().Blacklist.Load(Bytes(stranger)), 2u);

  // Two candidates: over 129600.
  Backup().Blacklist.Store(Bytes(a), 129600);
  // The limit itself is still allowed: 129600 passes, and the one count added next makes 129601,
  // which is barred until it is lowered again.
  EXPECT_FALSE(FindWitnessInBlackList(Backup(), a, s));
  AddBlackList(Backup(), a);
  EXPECT_TRUE(FindWitnessInBlackList(Backup(), a, s));
  SubBlackList(Backup(), a);
  EXPECT_FALSE(FindWitnessInBlackList(Backup(), a, s));

  // Three: 37028 is not over the limit, 37029 is.
  AddressCoin c = Candidate(3);
  // The third candidate lowers the limit for all of them from 129600 to 37028, so a count that was
  // fine among two can bar among three.
  Backup().Blacklist.Store(Bytes(c), 37028);
  EXPECT_FALSE(FindWitnessInBlackList(Backup(), c, s));
  AddBlackList(Backup(), c);
  EXPECT_TRUE(FindWitnessInBlackList(Backup(), c, s));

  // A count of 1 goes when lowered.
  AddBlackList(Backup(), b);
  // The entry is removed and not kept as 0, so Load finds nothing afterwards.
  SubBlackList(Backup(), b);
  EXPECT_FALSE(Backup().Blacklist.Load(Bytes(b)));

  // With no candidate left nothing is over any limit.
  for (auto& addr : {a, b, c}) Backup().DelWitness(addr);
  // The limit for no candidates is 0, and a bare comparison of a stored count with it would bar
  // the address. The empty set therefore has to be answered before comparing.
  EXPECT_FALSE(FindWitnessInBlackList(Backup(), c, s));
}

TEST_F(Election, ElectionSplitsScheduledAndBackup) {
  // Votes run from 1000 down to 976, all different, so the place of each candidate is known: the
  // first 21 are scheduled and the last four are backups.
  for (int i = 0; i < 25; ++i) Candidate(static_cast<uint8_t>(i + 1), 1000 - i);
  auto wbg = GetWitnessListSortOld(Backup(), {});
  ASSERT_EQ(wbg->Witnesses.size(), 21u);
  EXPECT_EQ(wbg->WitnessBackup.size(), 4u);
  for (size_t i = 0; i < 21; ++i) EXPECT_EQ(wbg->Witnesses[i]->VoteNum, 1000 - i);
  EXPECT_EQ(wbg->WitnessBackup[3]->VoteNum, 1000u - 24);
  // The score is the 100 that Add registers, and the key is that of seed 1, the candidate with the
  // most votes.
  EXPECT_EQ(wbg->Witnesses[0]->Score, 100u);
  EXPECT_EQ(wbg->Witnesses[0]->Puk, std::string(32, '\x01'));
}

TEST_F(Election, TenCandidatesAllScheduled) {
  for (int i = 0; i < 10; ++i) Candidate(static_cast<uint8_t>(i + 1));
  auto wbg = GetWitnessListSortOld(Backup(), {});
  EXPECT_EQ(wbg->Witnesses.size(), 10u);
  EXPECT_TRUE(wbg->WitnessBackup.empty());
}

TEST_F(Election, CandidateOverTheLimitLeaves) {
  AddressCoin a = Candidate(1), b = Candidate(2), c = Candidate(3);
  // One over the limit of 37028 that holds for three candidates.
  Backup().Blacklist.Store(Bytes(b), 37029);
  auto wbg = GetWitnessListSortOld(Backup(), {});
  EXPECT_EQ(wbg->Witnesses.size(), 2u);
  EXPECT_FALSE(Backup().FindWitness(b));
  EXPECT_TRUE(Backup().Blacklist.Load(Bytes(b)));  // the count stays
  (void)a;
  (void)c;
}

TEST_F(Election, EqualVotesOrderByAddressOnEveryNode) {
  // Two nodes learn of the same 30 candidates in opposite orders; both elect the same list.
  auto other = testing::TestNode::Make(clock_, clock_);
  ASSERT_TRUE(other);
  std::vector<uint8_t> seeds;
  for (int i = 0; i < 30; ++i) seeds.push_back(static_cast<uint8_t>(i + 1));
  // The 20 seeds not divisible by three get 7 votes and the other 10 get 5. With 21 places the cut
  // falls inside the group of equal fives, so the address alone decides which of those is
  // scheduled.
  for (uint8_t s : seeds) Add(*node_, s, s % 3 == 0 ? 5 : 7);
  std::reverse(seeds.begin(), seeds.end());
  for (uint8_t s : seeds) Add(**other, s, s % 3 == 0 ? 5 : 7);

  auto a = GetWitnessListSortOld(Backup(), {});
  auto b = GetWitnessListSortOld(*(*other)->LongChain().WitnessBackup, {});
  // Joins scheduled and backup witnesses into one list, so a difference on either side of the cut
  // shows up.
  auto all = [](const WitnessBigGroup& g) {
    std::vector<std::string> out;
    for (auto* list : {&g.Witnesses, &g.WitnessBackup}) {
      for (auto& w : *list) out.push_back(Bytes(*w->Addr));
    }
    return out;
  };
  EXPECT_EQ(all(*a), all(*b));
  auto order = all(*a);
  ASSERT_EQ(order.size(), 30u);
  // Votes descending, then address bytes ascending.
  std::vector<WitnessRef> ws(a->Witnesses);
  ws.insert(ws.end(), a->WitnessBackup.begin(), a->WitnessBackup.end());
  for (size_t i = 1; i < ws.size(); ++i) {
    ASSERT_TRUE(ws[i - 1]->VoteNum > ws[i]->VoteNum ||
                (ws[i - 1]->VoteNum == ws[i]->VoteNum && order[i - 1] < order[i]));
  }
}

TEST(OrderWitness, ByDistanceToTheRandomValue) {
  // A witness with nothing but an address, which is all the ordering needs here.
  auto w = [](std::string addr) {
    auto r = std::make_shared<Witness>();
    r->Addr = std::make_shared<AddressCoin>(std::vector<uint8_t>(addr.begin(), addr.end()));
    return r;
  };
  auto a = w("\x01\x05"), b = w("\x01\x02"), c = w("\x00\x07");
  // Empty random: by address integer, smallest first.
  auto byAddr = OrderWitness({a, b, c}, "");
  // The lists hold shared pointers, so the comparison is by object and not by address value. The
  // duplicate case below relies on this to tell a2 from a.
  EXPECT_EQ(byAddr, (std::vector<WitnessRef>{c, b, a}));
  // XOR 0x0106: a→3, b→4, c→0x0101.
  auto byXor = OrderWitness({a, b, c}, "\x01\x06");
  EXPECT_EQ(byXor, (std::vector<WitnessRef>{a, b, c}));
  EXPECT_TRUE(OrderWitness({}, "\x01").empty());
  // The same address twice: returned twice, both as the later witness.
  auto a2 = w("\x01\x05");
  EXPECT_EQ(OrderWitness({a, b, a2}, ""), (std::vector<WitnessRef>{b, a2, a2}));
}

TEST_F(Election, CreateWitnessGroupOrdersAndLinks) {
  // A schedule with an empty context is enough here, since without candidates there is nothing to
  // order.
  WitnessChain wc(&node_->LongChain(), &Backup(), {});
  EXPECT_TRUE(CreateWitnessGroup(Backup(), wc).empty());

  ScheduleContext ctx;
  ctx.Keystore = node_->Env().Keystore();
  // Fixed random bytes make the order predictable: with all bits set, XOR turns each address into
  // its complement.
  ctx.HashRandom = [] { return std::string(64, '\xff'); };
  WitnessChain ordered(&node_->LongChain(), &Backup(), ctx);
  for (int i = 0; i < 5; ++i) Candidate(static_cast<uint8_t>(i + 1));
  auto ws = CreateWitnessGroup(Backup(), ordered);
  ASSERT_EQ(ws.size(), 5u);
  for (size_t i = 1; i < ws.size(); ++i) {
    // Distance to all ones is the complement: largest address first.
    EXPECT_GT(Bytes(*ws[i - 1]->Addr), Bytes(*ws[i]->Addr));
  }
  for (auto& w : ws) {
    ASSERT_NE(w->WitnessBigGroup, nullptr);
    EXPECT_EQ(w->WitnessBigGroup->Witnesses, ws);
  }
  // Round and witnesses hold shared pointers to each other. Without this reset the cycle would
  // keep them alive after the test.
  for (auto& w : ws) w->WitnessBigGroup.reset();
}

TEST_F(Election, WhitelistTaskOnlyWhenScheduledLater) {
  // Counts the runs of the whitelist callback, to tell no run from exactly one.
  int started = 0;
  ScheduleContext ctx;
  ctx.Keystore = node_->Env().Keystore();
  ctx.Tasks = &clock_;
  ctx.AddWitnessAddrNets = [&](std::vector<AddressCoin> addrs) {
    ++started;
    EXPECT_FALSE(addrs.empty());
  };
  WitnessChain wc(&node_->LongChain(), &Backup(), ctx);
  auto cb = node_->Keystore().GetCoinbase();
  // The node's own key is the sole candidate, so the own address takes part in whatever is
  // scheduled.
  Backup().addWitness(node_->Env(), std::string(cb->Puk.begin(), cb->Puk.end()), 1);
  wc.BuildWitnessGroup(true, false);  // the own address is the current group's first slot only
  EXPECT_EQ(started, 0);
  wc.AdditionalWitnessBackup();  // and now also the next group's
  auto ws = CreateWitnessGroup(Backup(), wc);
  clock_.Settle();  // the task has run
  EXPECT_EQ(started, 1);
  for (auto& w : ws) w->WitnessBigGroup.reset();
}

TEST_F(Election, ScoresAndNames) {
  AddressCoin w = Candidate(1), community = node_->Keystore().Addr(7),
              voter = node_->Keystore().Addr(8);
  auto entry = std::make_shared<VoteScore>();
  entry->Witness = std::make_shared<AddressCoin>(w);
  entry->Addr = std::make_shared<AddressCoin>(community);
  entry->Scores = 50;
  entry->Vote = 1;
  Backup().VoteCommunity.Store(Bytes(w), {entry});
  // The same object is stored under the witness and under the community, so an update of Vote
  // through one map is seen through the other.
  Backup().VoteCommunityList.Store(Bytes(community), entry);
  auto vote = std::make_shared<VoteScore>();
  vote->Witness = std::make_shared<AddressCoin>(community);
  vote->Addr = std::make_shared<AddressCoin>(voter);
  vote->Scores = 30;
  Backup().Vote.Store(Bytes(community), {vote});

  auto [communities, votes] = FindScore(Backup(), w);
  ASSERT_EQ(communities.size(), 1u);
  EXPECT_EQ(communities[0]->Vote, 1u);  // the value before the call
  EXPECT_EQ(entry->Vote, 30u);          // the stored entry is updated
  ASSERT_EQ(votes.size(), 1u);
  // In the returned vote, the 30 that the tally keeps in Scores appears in Vote, and Scores is 0.
  EXPECT_EQ(votes[0]->Vote, 30u);
  EXPECT_EQ(votes[0]->Scores, 0u);
  // The community is not itself a witness with communities, so the lookup finds nothing.
  EXPECT_TRUE(FindScore(Backup(), community).first.empty());
  EXPECT_EQ(GetCommunityVote(Backup(), community), 30u);

  EXPECT_EQ(FindWitnessName(node_->LevelTempDB(), community), "");
  // The name is stored under the prefix followed by the raw address bytes, not the Base58 text.
  std::string key(config::WitnessAddr);
  key += Bytes(community);
  ASSERT_FALSE(node_->LevelTempDB().Set(key, "club"));
  EXPECT_EQ(FindWitnessName(node_->LevelTempDB(), community), "club");
  auto list = GetCommunityListSort(Backup(), node_->LevelTempDB());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Payload, "club");
  EXPECT_EQ(list[0].Addr, community.B58String());
  EXPECT_EQ(list[0].Score, 50u);
  EXPECT_EQ(list[0].Vote, 30u);
}

TEST_F(Election, ContractScoresWithoutARewardContract) {
  AddressCoin a = Candidate(1);
  auto [communities, votes] = FindScoreNew(node_->Context().Cvm(), a);
  // Without a reward contract the answer is two empty lists and not a failure, so the election
  // below still schedules its candidate, just without vote lists.
  EXPECT_TRUE(communities.empty());
  EXPECT_TRUE(votes.empty());
  auto wbg = GetWitnessListSort(Backup(), {}, node_->Context().Cvm());
  ASSERT_EQ(wbg->Witnesses.size(), 1u);
  EXPECT_TRUE(wbg->Witnesses[0]->CommunityVotes.empty());
  EXPECT_TRUE(wbg->Witnesses[0]->Votes.empty());
}

}  // namespace election_test
}  // namespace wuzo_chain::mining
