#include "wuzo_chain/mining/consensus/reward_vouts.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock/testing/manual_clock.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/cvm/precompiled/reward.h"
#include "wuzo_chain/mining/accounting/reward.h"
#include "wuzo_chain/mining/accounting/witness_backup.h"
#include "wuzo_chain/mining/name/name.h"
#include "wuzo_chain/mining/testing/test_node.h"

namespace wuzo_chain::mining {
namespace {

namespace cfg = wuzo_chain::config;
using platform::clock::testing::ManualClock;

// A well-formed-looking address whose body is the byte repeated.
AddressCoin A(uint8_t i) {
  std::vector<uint8_t> b = {'W', 'Z'};
  b.insert(b.end(), 24, i);
  b.push_back(2);
  return AddressCoin(b);
}

WitnessRef W(uint8_t i, uint64_t voteNum = 0) {
  auto w = std::make_shared<Witness>();
  w->Addr = std::make_shared<AddressCoin>(A(i));
  w->VoteNum = voteNum;
  return w;
}

// witnesses 1..nw, backups 101..100+nb.
WitnessBigGroup Group(size_t nw, size_t nb) {
  WitnessBigGroup g;
  for (size_t i = 0; i < nw; i++) g.Witnesses.push_back(W(static_cast<uint8_t>(1 + i)));
  for (size_t i = 0; i < nb; i++) g.WitnessBackup.push_back(W(static_cast<uint8_t>(101 + i)));
  return g;
}

uint64_t Sum(const std::vector<Vout>& outs) {
  uint64_t s = 0;
  for (const auto& o : outs) s += o.Value;
  return s;
}

// Address → value, frozen heights added together.
std::map<std::vector<uint8_t>, uint64_t> ByAddr(const std::vector<Vout>& outs) {
  std::map<std::vector<uint8_t>, uint64_t> m;
  for (const auto& o : outs) m[o.Address.Bytes()] += o.Value;
  return m;
}

struct Node {
  ManualClock clock;
  std::unique_ptr<testing::TestNode> node;
  Node() { node = std::move(*testing::TestNode::Make(clock, clock, {})); }
  const TxEnv& env() { return node->Env(); }
  void name(std::string_view n, std::vector<AddressCoin> addrs) {
    name::Nameinfo info;
    info.Name = std::string(n);
    info.AddrCoins = std::move(addrs);
    std::string key(cfg::Name);
    key.append(n);
    ASSERT_FALSE(node->LevelTempDB().Set(key, *name::Proto(info)));
  }
};

TEST(RewardContract, AddressListOutputAndTransaction) {
  Node n;
  // 45 candidates; the block witnesses are the candidates at positions 0 and 5 and a stranger.
  WitnessBigGroup g = Group(21, 24);
  const std::vector<AddressCoin> blocks = {A(1), A(6), A(200)};
  auto list = RewardContractAddrs(g, blocks);
  std::vector<AddressCoin> want = blocks;
  for (size_t pos = 0; pos < 40; pos++) {
    const auto& w = pos < 21 ? g.Witnesses[pos] : g.WitnessBackup[pos - 21];
    if (pos != 0 && pos != 5) want.push_back(*w->Addr);
  }
  EXPECT_EQ(list, want);
  EXPECT_EQ(list.size(), 41u);

  const AddressCoin contract = A(250);
  auto [out, data] = BuildRewardContractVouts(n.env(), g, contract, 777, blocks);
  EXPECT_EQ(out.Value, 777u);
  EXPECT_EQ(out.Address, contract);
  EXPECT_EQ(data, cvm::precompiled::BuildDistributeInput(n.env().Settings->chain, want, 3, 777));

  auto tx = CountRewardToWitnessGroupByContract(n.env(), g, contract, 90, 777, blocks);
  ASSERT_TRUE(tx);
  ASSERT_EQ(tx->GetVout().size(), 1u);
  EXPECT_EQ(tx->GetVout()[0].Value, 777u);
  EXPECT_EQ(tx->GetVout()[0].Address, contract);
  EXPECT_EQ(tx->AllReward, 0u);
  EXPECT_EQ(tx->GetPayload(), std::string(data.begin(), data.end()));
  EXPECT_EQ(tx->GetLockHeight(), 90u);
  EXPECT_FALSE(tx->CheckSign(n.env()));

  // Its id taken: the next lock height.
  std::string key(cfg::DBKEY_Block_tx);
  key.append(tx->GetHash());
  ASSERT_FALSE(n.node->LevelDB().Set(key, "x"));
  auto next = CountRewardToWitnessGroupByContract(n.env(), g, contract, 90, 777, blocks);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->GetLockHeight(), 91u);
  EXPECT_NE(next->GetHash(), tx->GetHash());
}

TEST(RewardVoutsV2, WitnessOutputsOverFortyAddresses) {
  // 21 block witnesses, 30 backups: the block witnesses and the first 19 backups.
  WitnessBigGroup g = Group(21, 30);
  std::vector<AddressCoin> blocks, addrs;
  std::map<std::string, uint64_t> votes;
  for (uint8_t i = 21; i >= 1; i--) blocks.push_back(A(i));
  addrs = blocks;
  for (size_t i = 0; i < 19; i++) addrs.push_back(*g.WitnessBackup[i]->Addr);
  for (uint8_t i = 1; i <= 21; i++) votes[std::string(21 + 3, static_cast<char>(i))] = i;
  auto outs = BuildRewardVoutsV2(g, 1000007, 231, blocks, votes);
  EXPECT_EQ(outs.size(), 40u);
  EXPECT_EQ(Sum(outs), 1000007u);
  EXPECT_EQ(ByAddr(outs), ByAddr(CalculateWitnessRewards(1000007, 231, addrs, votes)));
}

TEST(RewardVoutsV1, SharesRemaindersAndEmptyDivisors) {
  Node n;
  const uint64_t T = 1'002'000;
  const uint64_t E = T * 66 / 10000;  // 6613: an odd remainder for two and three addresses
  {
    // No name registered: the roles' shares flow into the vote share.
    WitnessBigGroup g = Group(2, 1);
    g.Witnesses[0]->VoteNum = 1;
    g.Witnesses[1]->VoteNum = 2;
    auto outs = BuildRewardVoutsV1(n.env(), g, T, 3);
    const uint64_t V = T - E;
    auto m = ByAddr(outs);
    ASSERT_EQ(m.size(), 3u);
    // Each remainder goes to the output made last: the backup's, then the second witness's.
    EXPECT_EQ(m[A(101).Bytes()], E / 3 + (E - 3 * (E / 3)));
    EXPECT_EQ(m[A(1).Bytes()], E / 3 + V / 3);
    EXPECT_EQ(m[A(2).Bytes()], E / 3 + V * 2 / 3 + (V - V / 3 - V * 2 / 3));
    EXPECT_EQ(Sum(outs), T);
  }
  {
    // Registered names take their percentages; a vote total of 0 shares the vote part equally.
    n.name("foundation", {A(50)});
    n.name("team", {A(51)});
    n.name(cfg::Name_store, {A(52)});
    n.name("investor", {});
    WitnessBigGroup g = Group(2, 0);
    auto m = ByAddr(BuildRewardVoutsV1(n.env(), g, T, 0));
    EXPECT_EQ(m[A(50).Bytes()], T * 6 / 100);
    EXPECT_EQ(m[A(51).Bytes()], T * 14 / 100);
    EXPECT_EQ(m[A(52).Bytes()], T * 39 / 100);
    const uint64_t V = T - E - T * 6 / 100 - T * 14 / 100 - T * 39 / 100;
    EXPECT_EQ(m[A(1).Bytes()], E / 2 + V / 2);
    EXPECT_EQ(m.size(), 5u);
    uint64_t all = 0;
    for (auto& [a, v] : m) all += v;
    EXPECT_EQ(all, T);
  }
  {
    // No witness and no backup: no equal or vote share, and nothing for the remainders.
    Node empty;
    EXPECT_TRUE(BuildRewardVoutsV1(empty.env(), WitnessBigGroup{}, T, 0).empty());
  }
  {
    // Vote weights above their divisor: each paid by weight, no negative correction.
    Node fresh;
    WitnessBigGroup g = Group(2, 0);
    g.Witnesses[0]->VoteNum = 3;
    g.Witnesses[1]->VoteNum = 3;
    auto m = ByAddr(BuildRewardVoutsV1(fresh.env(), g, T, 4));
    const uint64_t V = T - E;
    EXPECT_EQ(m[A(1).Bytes()], E / 2 + V * 3 / 4);
    EXPECT_EQ(m[A(2).Bytes()], E / 2 + (E - 2 * (E / 2)) + V * 3 / 4);
  }
}

TEST(RewardVoutsBak, CommunitiesByVoteAndScoresReset) {
  Node n;
  const uint64_t T = 1'000'000;
  WitnessBigGroup g = Group(2, 0);
  auto cv = [](uint8_t addr, uint64_t vote) {
    auto v = std::make_shared<VoteScore>();
    v->Addr = std::make_shared<AddressCoin>(A(addr));
    v->Vote = vote;
    v->Scores = 9;
    return v;
  };
  g.Witnesses[0]->CommunityVotes = {cv(60, 1), cv(61, 0)};
  g.Witnesses[1]->CommunityVotes = {cv(62, 2)};
  auto outs = BuildRewardVouts_Bak(n.env(), g, T, 10);
  const uint64_t C = T * 297 / 1000, E = T * 66 / 10000, V = T - C - E;
  auto m = ByAddr(outs);
  EXPECT_EQ(m[A(60).Bytes()], C / 3);
  EXPECT_EQ(m.count(A(61).Bytes()), 0u);
  EXPECT_EQ(m[A(62).Bytes()], C - C / 3);
  // The witnesses have no VoteNum: the vote part is the remainder of the last vote output.
  EXPECT_EQ(m[A(1).Bytes()], E / 2);
  EXPECT_EQ(m[A(2).Bytes()], E / 2 + V);
  EXPECT_EQ(Sum(outs), T);
  for (auto& w : g.Witnesses) {
    for (auto& v : w->CommunityVotes) EXPECT_EQ(v->Scores.load(), 0u);
  }

  // Without community votes the community part is shared by the round's witnesses.
  WitnessBigGroup plain = Group(2, 0);
  auto p = ByAddr(BuildRewardVouts_Bak(n.env(), plain, T, 10));
  EXPECT_EQ(p[A(1).Bytes()] + p[A(2).Bytes()], T);
  EXPECT_EQ(p[A(1).Bytes()], E / 2 + V / 2 + C / 2);
}

}  // namespace
}  // namespace wuzo_chain::mining
