/*
 * Checks the reward accounting with small numbers that can be followed by hand. The first tests
 * call the split functions alone. Later ones send built blocks through distributeReward on a test
 * node and read back the balances, pools and stored events. The helpers above the tests build
 * addresses, outputs, transactions and blocks, and the Fixture fills the vote tallies directly
 * instead of counting deposits. The last tests cover the reward contract's event ids and its rate
 * call.
 */
#include "wuzo_chain/mining/accounting/reward.h"

#include <gtest/gtest.h>

#include "platform/clock/testing/manual_clock.h"
#include "platform/crypto/keccak.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/accounting/contract_event.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/testing/state_digest.h"
#include "wuzo_chain/mining/testing/test_node.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"
#include "wuzo_chain/protos/tx_reward.rec.h"

namespace wuzo_chain::mining {
namespace reward_test {

namespace cfg = wuzo_chain::config;
using platform::clock::testing::ManualClock;

// Distinct raw addresses whose bytes sort in the order of n.
AddressCoin A(uint8_t n) { return AddressCoin(std::vector<uint8_t>(25, n)); }
// Gives the same bytes as the key function of the accounting code, so tests can read and fill its
// maps directly.
std::string K(const AddressCoin& a) { return std::string(utils::Bytes2string(a.Bytes())); }
BigInt B(uint64_t v) { return BigInt::FromUint64(v); }

Vout Out(uint64_t value, const AddressCoin& a, std::string tag = {}) {
  Vout v;
  v.Value = value;
  v.Address = a;
  v.AddrStr = std::move(tag);
  return v;
}

// Adds up outputs of one address. Unmerged duplicates would not show here, so the caller must
// compare the number of outputs as well.
std::map<std::string, uint64_t> Values(const std::vector<Vout>& outs) {
  std::map<std::string, uint64_t> m;
  for (const Vout& v : outs) m[K(v.Address)] += v.Value;
  return m;
}

// A test node on a manual clock, plus the counting environment built on its long chain. Members
// are initialized in the order they are declared, so clock and node must stay above count.
struct Fixture {
  ManualClock clock;
  std::unique_ptr<testing::TestNode> node = std::move(*testing::TestNode::Make(clock, clock));

  // The body runs after count has been built. That is fine because count holds a pointer to the
  // node state and finds the set through it when a block is counted.
  Fixture() { node->State().witAndRoleRewardSet = std::make_shared<WitAndRoleRewardSet>(); }
  CountEnv count{node->Env(), node->LongChain().Balance, clock, clock, nullptr, &node->State()};
  Chain& chain() { return node->LongChain(); }
  BalanceManager& bm() { return *chain().Balance; }
  LevelDB& temp() { return node->LevelTempDB(); }
  uint64_t balance(const AddressCoin& a) { return db::GetNotSpendBalance(temp(), a).second; }

  // Replaces the witness's rate, votes and community list. It also overwrites the tally of each
  // community named, which the community helper sets too.
  void witness(const AddressCoin& w, uint16_t rate, uint64_t votes,
               std::vector<std::pair<AddressCoin, uint64_t>> communities) {
    bm().witnessRatio.Store(K(w), rate);
    bm().witnessVote.Store(K(w), votes);
    std::vector<AddressCoin> list;
    for (auto& [c, v] : communities) {
      bm().communityVote.Store(K(c), v);
      list.push_back(c);
    }
    bm().witnessMapCommunitys.Store(K(w), list);
  }
  // The community's rate goes into witnessRatio, the map shared with witnesses. Each light gets a
  // deposit that points back to the community and carries its votes.
  void community(const AddressCoin& c, uint16_t rate, uint64_t votes,
                 std::vector<std::pair<AddressCoin, uint64_t>> lights) {
    bm().witnessRatio.Store(K(c), rate);
    bm().communityVote.Store(K(c), votes);
    std::vector<AddressCoin> list;
    for (auto& [l, v] : lights) {
      auto d = std::make_shared<DepositInfo>();
      d->SelfAddr = l;
      d->WitnessAddr = c;
      d->Value = v;
      bm().depositVote.Store(K(l), d);
      list.push_back(l);
    }
    bm().communityMapLights.Store(K(c), list);
  }
  // The stored reward event of txid: (kept, [(address, value, type)], pool entries).
  struct Event {
    bool found = false;
    std::vector<std::tuple<std::string, uint64_t, int32_t>> rewards, pools;
  };
  // Returns found false when nothing is stored under the transaction's key. Otherwise it decodes
  // the record and checks that it carries the same id.
  Event event(std::string_view txid) {
    Event e;
    std::string key(cfg::Address_history_custom_tx);
    key.append(txid);
    auto v = temp().Get(key);
    if (!v || !*v) return e;
    protos::CustomTxEvents rec;
    EXPECT_FALSE(rec.Unmarshal(**v));
    EXPECT_EQ(rec.GetTxId(), txid);
    e.found = true;
    for (const auto& r : rec.CustomTxEvents_) e.rewards.emplace_back(r.Addr, r.Value, r.Type);
    for (const auto& r : rec.RewardPools) e.pools.emplace_back(r.Addr, r.Value, r.Type);
    return e;
  }
};

std::tuple<std::string, uint64_t, int32_t> Ev(const AddressCoin& a, uint64_t v, int32_t t) {
  return {a.B58String(), v, t};
}

// The accounting takes the pooled outputs from the node's set, not from this transaction, so most
// tests leave outs empty. Only the frozen vote rewards read them.
TxRef RewardTx(std::string id, std::vector<Vout> outs = {}) {
  TxBase b;
  b.Type = cfg::Wallet_tx_type_mining;
  b.Hash = std::move(id);
  b.Vout = std::move(outs);
  return std::make_shared<Tx_reward>(std::move(b));
}

// The vote argument matters for a vote for a community. For a joining community, the first of outs
// gives its address.
TxRef VoteIn(std::string id, uint16_t voteType, const AddressCoin& vote,
             std::vector<Vout> outs = {}) {
  TxBase b;
  b.Type = cfg::Wallet_tx_type_vote_in;
  b.Hash = std::move(id);
  b.Vout = std::move(outs);
  auto t = std::make_shared<Tx_vote_in>(std::move(b));
  t->VoteType = voteType;
  t->Vote = vote;
  return t;
}

TxRef Plain(std::string id) {
  TxBase b;
  b.Type = cfg::Wallet_tx_type_pay;
  b.Hash = std::move(id);
  return std::make_shared<Tx_Pay>(std::move(b));
}

// The hash must equal the key used in the reward set, or the block's outputs are not found.
BlockHeadVO Block(uint64_t height, std::string hash, std::vector<TxRef> txs) {
  BlockHeadVO vo;
  vo.BH = std::make_shared<BlockHead>();
  vo.BH->Height = height;
  vo.BH->Hash = std::move(hash);
  vo.Txs = std::move(txs);
  return vo;
}

TEST(CalculateWitnessRewards, Examples) {
  const AddressCoin a = A(1), b = A(2), c = A(3), d = A(4);
  // Two deposits' worth of votes keep the ratios round, because every witness in the map is
  // credited with one more deposit.
  const uint64_t V = 2 * cfg::Mining_deposit;
  // Each reward of 1000 splits into 300 for all and 700 by vote. In the second case b holds 2 + 1
  // of 5 deposits, which is 60% or 420, and with its even 100 gets 520. With four witnesses and
  // two in the map, c and d get only their even 75, while b gets 75% of 700 plus 75.
  struct Case {
    const char* name;
    uint64_t reward, vote;
    std::vector<AddressCoin> witnesses;
    std::map<std::string, uint64_t> votes;
    std::map<std::string, uint64_t> want;
  } cases[] = {
      {"no votes",
       1000,
       0,
       {a, b, c},
       {{K(a), 0}, {K(b), 0}, {K(c), 0}},
       {{K(a), 334}, {K(b), 333}, {K(c), 333}}},
      {"by vote",
       1000,
       V,
       {a, b, c},
       {{K(a), 0}, {K(b), V}, {K(c), 0}},
       {{K(a), 240}, {K(b), 520}, {K(c), 240}}},
      {"beyond the vote map",
       1000,
       V,
       {a, b, c, d},
       {{K(a), 0}, {K(b), V}},
       {{K(a), 250}, {K(b), 600}, {K(c), 75}, {K(d), 75}}},
      {"no witness", 1000, V, {}, {{K(a), 0}}, {}},
      {"no vote map and no votes", 1000, 0, {a, b}, {}, {{K(a), 850}, {K(b), 150}}},
      {"a repeated witness is merged",
       1000,
       0,
       {a, b, a},
       {{K(a), 0}, {K(b), 0}},
       {{K(a), 550}, {K(b), 450}}},
  };
  for (const Case& c : cases) {
    auto outs = CalculateWitnessRewards(c.reward, c.vote, c.witnesses, c.votes);
    EXPECT_EQ(Values(outs), c.want) << c.name;
    // One output per address, which shows that the repeated witness was merged.
    EXPECT_EQ(outs.size(), c.want.size()) << c.name;
  }
  EXPECT_EQ(calcWitnessVoteRatio(B(0), B(0), B(0)), B(0));
  // With no votes at all, two witnesses each count one deposit of two, which is half of the 10^8
  // units.
  EXPECT_EQ(calcWitnessVoteRatio(B(0), B(0), B(2)), B(50'000'000));
}

TEST(WitnessPool, SharesWithItsCommunities) {
  Fixture f;
  const AddressCoin w = A(9), c1 = A(1), c2 = A(2);
  // The communities' votes add up to the witness's own 300, so only rounding is left over for the
  // witness.
  f.witness(w, 20, 300, {{c1, 100}, {c2, 200}});
  auto [reward, shares] = CalculateWitnessRewardAndCommunityRewardPools(f.bm(), K(w), B(1000));
  EXPECT_EQ(reward, B(801));
  EXPECT_EQ(shares, (RewardShares{{K(c1), B(66)}, {K(c2), B(133)}}));

  // Communities holding more votes than the witness divide the passed part among themselves.
  f.witness(w, 20, 100, {{c1, 100}, {c2, 200}});
  // Now the communities hold 300 votes against the witness's 100. The larger number divides, so
  // the shares come out as before.
  std::tie(reward, shares) = CalculateWitnessRewardAndCommunityRewardPools(f.bm(), K(w), B(1000));
  BigInt sum;
  for (auto& [_, v] : shares) sum = sum + v;
  EXPECT_LE(sum, B(200));
  // Whatever the tallies say, the reward and the shares must add up to the pool again.
  EXPECT_EQ(reward + sum, B(1000));
  EXPECT_EQ(shares, (RewardShares{{K(c1), B(66)}, {K(c2), B(133)}}));

  // Without votes, a list or a rate.
  f.bm().witnessVote.Store(K(w), 0);
  EXPECT_EQ(CalculateWitnessRewardAndCommunityRewardPools(f.bm(), K(w), B(1000)).first, B(1000));
  f.bm().witnessVote.Store(K(w), 300);
  f.bm().witnessMapCommunitys.Delete(K(w));
  auto noList = CalculateWitnessRewardAndCommunityRewardPools(f.bm(), K(w), B(1000));
  EXPECT_EQ(noList.first, B(1000));
  EXPECT_TRUE(noList.second.empty());
  // Without a rate it keeps its whole pool: dropped, the pool would leave the supply.
  f.bm().witnessRatio.Delete(K(w));
  EXPECT_EQ(CalculateWitnessRewardAndCommunityRewardPools(f.bm(), K(w), B(1000)).first, B(1000));
}

TEST(CommunityPool, SharesWithItsLights) {
  Fixture f;
  const AddressCoin c = A(9), l1 = A(1), l2 = A(2);
  f.community(c, 10, 3, {{l1, 1}, {l2, 2}});
  f.bm().communityRewardPool.Store(K(c), B(1000));
  auto [reward, lights] = CalculateCommunityRewardAndLightReward(f.bm(), K(c));
  // At a rate of 10, 100 of the 1000 is passed on. The lights get a third and two thirds, rounded
  // down to 33 and 66, and the remaining 1 returns to the community's 900.
  EXPECT_EQ(reward, B(901));
  EXPECT_EQ(lights, (RewardShares{{K(l1), B(33)}, {K(l2), B(66)}}));

  // Lights voting more than the community's tally.
  f.bm().communityVote.Store(K(c), 1);
  // The lights' own sum of 3 replaces the tally of 1 as the divisor, so the result does not
  // change. The function only reads the pool, which is why it can be called again.
  std::tie(reward, lights) = CalculateCommunityRewardAndLightReward(f.bm(), K(c));
  EXPECT_EQ(lights, (RewardShares{{K(l1), B(33)}, {K(l2), B(66)}}));
  EXPECT_EQ(reward, B(901));

  f.bm().communityMapLights.Delete(K(c));
  EXPECT_EQ(CalculateCommunityRewardAndLightReward(f.bm(), K(c)).first, B(0));
  f.bm().communityRewardPool.Store(K(c), B(0));
  EXPECT_EQ(CalculateCommunityRewardAndLightReward(f.bm(), K(c)).first, B(0));
}

TEST(DistributeReward, PaysTheWitnessPoolsOncePerInterval) {
  Fixture f;
  const AddressCoin w1 = A(7), w2 = A(3), c1 = A(1), team = A(5), other = A(6);
  f.witness(w1, 20, 100, {{c1, 100}});
  // A rate of 0 is not the same as no rate, but here too the witness keeps everything.
  f.bm().witnessRatio.Store(K(w2), 0);
  auto& set = *f.node->State().witAndRoleRewardSet;

  set.Store("h599", {Out(1000, w1, "witness"), Out(500, w2, "witness"), Out(80, team, "team"),
                     Out(40, other, "somebody")});
  // Height 599 is one short of the first payout, since the last payout height starts at 0 and the
  // interval is 600.
  distributeReward(f.count, Block(599, "h599", {RewardTx("r599")}));
  // The entry leaves the set as soon as it is pooled, although the pools themselves are not paid
  // yet.
  EXPECT_FALSE(set.Load("h599"));
  EXPECT_EQ(f.bm().witnessRewardPool.Load(K(w1)), B(1000));
  EXPECT_EQ(f.balance(other), 40u);  // an untagged output is credited at once
  EXPECT_EQ(f.balance(w1), 0u);
  // Collecting outputs does not move the payout height.
  EXPECT_EQ(f.bm().lastDistributeHeight.load(), 0u);

  // A later block without a reward transaction pays nothing.
  distributeReward(f.count, Block(650, "h650", {Plain("p650")}));
  // Height 650 is past the interval, but a payout also needs a reward transaction to attach its
  // event to.
  EXPECT_EQ(f.balance(w1), 0u);

  set.Store("h700", {Out(1000, w1, "witness")});
  // This block brings a second 1000 for w1 and then pays out everything pooled since height 599.
  distributeReward(f.count, Block(700, "h700", {RewardTx("r700")}));
  EXPECT_EQ(f.bm().lastDistributeHeight.load(), 700u);
  // Pool 2000, 400 passed, c1 holds all the witness's votes.
  EXPECT_EQ(f.balance(w1), 1600u);
  EXPECT_EQ(f.balance(w2), 500u);
  EXPECT_EQ(f.balance(team), 80u);
  EXPECT_EQ(f.balance(c1), 0u);
  // The community's 400 stays in its pool and is not in its balance. It is paid only when a vote
  // transaction names c1.
  EXPECT_EQ(f.bm().communityRewardPool.Load(K(c1)), B(400));
  EXPECT_EQ(f.bm().witnessRewardPool.Size(), 0u);
  EXPECT_EQ(f.bm().nameNetRewardPool.Size(), 0u);
  EXPECT_EQ(f.bm().addrReward.Load(K(w1)), B(1600));
  auto e = f.event("r700");
  ASSERT_TRUE(e.found);
  // Witnesses in ascending address order, then the names.
  EXPECT_EQ(e.rewards, (decltype(e.rewards){Ev(w2, 500, 1), Ev(w1, 1600, 1), Ev(team, 80, 4)}));
  // The community appears only as a pool entry, holding the total after this payout.
  EXPECT_EQ(e.pools, (decltype(e.pools){Ev(c1, 400, 2)}));

  // 599 heights after the payout nothing is paid; 600 after it is.
  set.Store("h1299", {Out(100, w2, "witness")});
  distributeReward(f.count, Block(1299, "h1299", {RewardTx("r1299")}));
  EXPECT_EQ(f.balance(w2), 500u);
  // The block has no labelled outputs of its own. The 100 paid here was pooled at height 1299.
  distributeReward(f.count, Block(1300, "h1300", {RewardTx("r1300")}));
  EXPECT_EQ(f.balance(w2), 600u);
}

// Entries of blocks below the tip are dropped, but only when the block head can be read to learn
// its height.
TEST(DistributeReward, SweepsEntriesOfBlocksBelowTheChain) {
  Fixture f;
  auto& set = *f.node->State().witAndRoleRewardSet;
  BlockHead old;
  old.Height = 5;
  old.Hash = "stored-old";
  std::string key(cfg::DBKEY_BlockHead);
  key.append(old.Hash);
  // The head is stored under its own key prefix so that the sweep can load it by hash.
  ASSERT_FALSE(f.node->LevelDB().Set(key, *old.Proto()));
  set.Store(old.Hash, {Out(1, A(1), "witness")});
  set.Store("not-stored", {Out(1, A(1), "witness")});
  // The tip at 10 puts the stored block of height 5 below the chain.
  f.chain().SetCurrentBlock(10, "tip");
  // The sweep needs no reward transaction, so a block with one plain payment is enough to start
  // it.
  distributeReward(f.count, Block(11, "h11", {Plain("p11")}));
  EXPECT_FALSE(set.Load(old.Hash));
  // Without a stored head its height is unknown, so the entry stays.
  EXPECT_TRUE(set.Load("not-stored"));
}

TEST(DistributeReward, PaysACommunityWhenAVoteNamesIt) {
  Fixture f;
  const AddressCoin c = A(9), l1 = A(1), l2 = A(2), empty = A(4);
  f.community(c, 10, 3, {{l1, 1}, {l2, 2}});
  f.bm().communityRewardPool.Store(K(c), B(1000));
  f.bm().witnessRatio.Store(K(empty), 10);
  // This community has a rate, votes and a pool but no list of lights, so no reward can be worked
  // out for it.
  f.bm().communityVote.Store(K(empty), 5);
  f.bm().communityRewardPool.Store(K(empty), B(50));
  distributeReward(f.count, Block(5, "h5",
                                  {VoteIn("v1", VOTE_TYPE_vote, c), Plain("p1"),
                                   VoteIn("v2", VOTE_TYPE_vote, empty)}));
  EXPECT_EQ(f.balance(c), 901u);
  EXPECT_EQ(f.balance(l1), 33u);
  EXPECT_EQ(f.balance(l2), 66u);
  auto e = f.event("v1");
  EXPECT_EQ(e.rewards, (decltype(e.rewards){Ev(c, 901, 2), Ev(l1, 33, 3), Ev(l2, 66, 3)}));
  // The pool entry reads 0 because the pool has been paid out by the time the event is written.
  EXPECT_EQ(e.pools, (decltype(e.pools){Ev(c, 0, 2)}));
  EXPECT_FALSE(f.event("p1").found);
  // A community without lights is paid nothing and its pool is dropped.
  EXPECT_FALSE(f.bm().communityRewardPool.Load(K(empty)));
  EXPECT_EQ(f.balance(empty), 0u);
  EXPECT_EQ(f.event("v2").pools, (decltype(e.pools){Ev(empty, 0, 2)}));
  // A second vote finds the pool empty.
  distributeReward(f.count, Block(6, "h6", {VoteIn("v3", VOTE_TYPE_vote, c)}));
  // The balance is still 901 after the second vote, so the payout did not repeat.
  EXPECT_EQ(f.balance(c), 901u);
}

// The first input carries the public key of seed 1. When a community leaves, that key decides who
// is named, and the vote argument is ignored.
TxRef VoteOut(std::string id, uint16_t voteType, const AddressCoin& vote) {
  TxBase b;
  b.Type = cfg::Wallet_tx_type_vote_out;
  b.Hash = std::move(id);
  auto kp = testing::KeyFromSeed(1);
  b.Vin.emplace_back().Puk = std::string(utils::Bytes2string(kp.publicKey));
  auto t = std::make_shared<Tx_vote_out>(std::move(b));
  t->VoteType = voteType;
  t->Vote = vote;
  return t;
}

TxRef VoteReward(std::string id, const AddressCoin& to) {
  TxBase b;
  b.Type = cfg::Wallet_tx_type_voting_reward;
  b.Hash = std::move(id);
  b.Vout.push_back(Out(1, to));
  return std::make_shared<Tx_Vote_Reward>(std::move(b));
}

// Goes through the transaction kinds and checks which community each one names. No pool holds
// anything, so the only sign of a named community is the zero pool entry in the event.
TEST(DistributeReward, TheCommunityEachVoteTransactionNames) {
  Fixture f;
  const AddressCoin self = f.node->Keystore().Addr(1), c = A(9), voter = A(3), nobody = A(4);
  auto dep = std::make_shared<DepositInfo>();
  dep->SelfAddr = c;
  f.bm().depositCommunity.Store(K(A(20)), dep);  // the community's deposit, by its own address
  auto vote = std::make_shared<DepositInfo>();
  vote->WitnessAddr = c;
  f.bm().depositVote.Store(K(voter), vote);
  struct Case {
    const char* name;
    TxRef tx;
    std::optional<AddressCoin> paid;
  } cases[] = {
      {"vote", VoteIn("a", VOTE_TYPE_vote, c), c},
      {"community joins", VoteIn("b", VOTE_TYPE_community, c), std::nullopt},
      {"vote withdrawn", VoteOut("c", VOTE_TYPE_vote, c), c},
      {"community leaves", VoteOut("d", VOTE_TYPE_community, c), self},
      {"light vote out", VoteOut("e", VOTE_TYPE_light, c), std::nullopt},
      {"reward of a community", VoteReward("f", A(20)), c},
      {"reward of a voter", VoteReward("g", voter), c},
      {"reward of nobody", VoteReward("h", nobody), std::nullopt},
  };
  for (const Case& k : cases) {
    // All cases share one fixture. Each transaction has its own id, so the event of one case
    // cannot be taken for that of another.
    distributeReward(f.count, Block(5, "h", {k.tx}));
    auto e = f.event(k.tx->GetHash());
    if (!k.paid) {
      EXPECT_FALSE(e.found) << k.name;
      continue;
    }
    EXPECT_EQ(e.pools, (decltype(e.pools){Ev(*k.paid, 0, 2)})) << k.name;
  }
}

// Two nodes whose pools and tallies were filled in opposite orders pay the same.
TEST(DistributeReward, SameStateWhateverTheOrderOfTheMaps) {
  // Both nodes get the same entries, one in ascending and one in descending order of ids. If any
  // step depended on insertion order, the stored states could differ.
  Fixture f1, f2;
  // Ids 1 to 40 keep the groups apart: witnesses use 1 to 40, communities 101 to 140, lights 141
  // to 180, and names 246 to 250.
  std::vector<uint8_t> order(40);
  for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<uint8_t>(i + 1);
  auto fill = [&](Fixture& f, bool reverse) {
    auto ids = order;
    if (reverse) std::reverse(ids.begin(), ids.end());
    for (uint8_t i : ids) {
      AddressCoin w = A(i), c = A(100 + i), l = A(140 + i);
      // Every witness also backs A(99), so its pool is built up from many shares and its entry
      // appears many times in the event.
      f.witness(w, i % 50, 1000 + i, {{c, 300 + 7 * i}, {A(99), 5}});
      f.community(c, 10, 300 + 7 * i, {{l, 3 * i}});
      saveCurrentWitnessRewardPool(f.bm(), K(w), B(100000 + i));
      // Only five name addresses share the 40 additions, so each pool is a sum of eight amounts.
      saveCurrentNameNetRewardPool(f.bm(), K(A(250 - i % 5)), B(i));
    }
  };
  fill(f1, false);
  fill(f2, true);
  for (Fixture* f : {&f1, &f2}) {
    // The pools were filled directly, so the reward transaction serves only to trigger the payout
    // at the first interval.
    distributeReward(f->count, Block(600, "h600", {RewardTx("r600")}));
    std::vector<TxRef> votes;
    for (uint8_t i : order)
      votes.push_back(VoteIn("v" + std::to_string(i), VOTE_TYPE_vote, A(100 + i)));
    // The votes come in the same order on both nodes, since block order is part of the input. Only
    // the order in which the maps were filled differs.
    distributeReward(f->count, Block(601, "h601", votes));
  }
  EXPECT_TRUE(f1.event("r600").found);
  // Compares the whole temporary database, which covers balances and events together.
  EXPECT_EQ(testing::StateDigest(f1.temp()), testing::StateDigest(f2.temp()));
}

TEST(SaveRewardToAddr, SumsEntriesOfOneAddress) {
  Fixture f;
  const AddressCoin a = A(1), b = A(2);
  // A starting balance shows that rewards are added to what is stored and do not replace it.
  ASSERT_FALSE(db::SetNotSpendBalance(f.temp(), a, 5));
  f.bm().importBlockHeight = 10;
  for (int round = 0; round < 2; round++) {
    std::vector<AddrReward> list;
    // The values 0 to 19 add up to 190 per round. Twenty entries for one address let parallel
    // tasks meet on the same key, where a missing lock could lose some.
    for (int i = 0; i < 20; i++) list.push_back({a, B(i), 1, false});
    list.push_back({b, B(7), 2, false});
    list.push_back({b, B(1000), 2, true});  // a pool record is never credited
    SaveRewardToAddr(f.count, list);
  }
  EXPECT_EQ(f.balance(a), 5u + 2 * 190);
  EXPECT_EQ(f.balance(b), 14u);
  // The running total counts rewards alone, so the starting 5 is missing from it.
  EXPECT_EQ(f.bm().addrReward.Load(K(a)), B(380));
  EXPECT_EQ(f.bm().addrReward.Load(K(b)), B(14));
}

TEST(SaveRewardToAddr, StagedReleaseFreezesThreeQuarters) {
  Fixture f;
  const AddressCoin a = A(1);
  f.node->Context().Settings().Enable180DayLock = true;
  f.bm().importBlockHeight = 10;
  // Both credits go to one address and are released as a single sum of 1000, with 250 spendable at
  // once and 750 frozen.
  SaveRewardToAddr(f.count, {{a, B(600), 1, false}, {a, B(400), 3, false}});
  EXPECT_EQ(f.balance(a), 250u);
  EXPECT_EQ(GetAddrFrozenValue(f.temp(), a), 750u);
  // Reads the amount that falls due for a at the k-th step of 864000 heights after height 10. A
  // missing entry reads as 0.
  auto part = [&](uint64_t k) -> uint64_t {
    std::string key(cfg::DBKEY_hash_key_block_height);
    key.append(utils::Uint64ToBytes(10 + 864000 * k));
    auto v = f.temp().HGet(key, K(a));
    return v && *v ? utils::BytesToUint64(**v) : 0;
  };
  // 750 over 18 steps is 41 rounded down. The first 17 steps release 697, and the last takes the
  // remaining 53 so that nothing is lost.
  EXPECT_EQ(part(1), 41u);
  EXPECT_EQ(part(17), 41u);
  EXPECT_EQ(part(18), 750u - 17 * 41);
}

TEST(AddCustomRewardTxEvent, EmptyListStoresNothing) {
  Fixture f;
  AddCustomRewardTxEvent(f.node->Env(), "t1", {});
  EXPECT_FALSE(f.event("t1").found);
  // An entry with value 0 still counts as an entry. Only an empty list stores nothing.
  AddCustomRewardTxEvent(f.node->Env(), "t2", {{A(1), B(0), 2, true}});
  EXPECT_TRUE(f.event("t2").found);
  // A later record replaces the earlier one; values keep their low 64 bits.
  AddCustomRewardTxEvent(f.node->Env(), "t2", {{A(1), BigInt::Pow2(64) + B(3), 4, false}});
  auto e = f.event("t2");
  EXPECT_EQ(e.rewards, (decltype(e.rewards){Ev(A(1), 3, 4)}));
  EXPECT_TRUE(e.pools.empty());
}

TEST(CountCommunityVoteReward, MarksCommunitiesAndTheirFrozenReward) {
  Fixture f;
  const AddressCoin c = A(1), other = A(2);
  // Both transactions have the same shape and differ in their vote type. Only the one of community
  // type marks an address, and it marks the first output, not the vote address A(8).
  countCommunityVoteReward(f.node->Env(),
                           Block(3, "h3",
                                 {VoteIn("j", VOTE_TYPE_community, A(8), {Out(10, c)}),
                                  VoteIn("v", VOTE_TYPE_vote, A(8), {Out(10, other)})}));
  EXPECT_TRUE(ExistCommunityAddr(f.temp(), c));
  EXPECT_FALSE(ExistCommunityAddr(f.temp(), other));
  EXPECT_TRUE(ExistCommunityVoteRewardFrozen(f.temp(), c));
  std::string key(cfg::DB_community_addr_hash);
  key.append(K(c));
  // The marker's companion entry holds the hash of the block in which the community joined.
  EXPECT_EQ(**f.temp().Get(key), "h3");

  countCommunityVoteReward(f.node->Env(),
                           Block(4, "h4", {RewardTx("r", {Out(30, c), Out(40, other)})}));
  // A second reward adds to the first, 30 + 5. The unmarked address collects nothing.
  countCommunityVoteReward(f.node->Env(), Block(5, "h5", {RewardTx("r2", {Out(5, c)})}));
  EXPECT_EQ(GetCommunityVoteRewardFrozen(f.temp(), c), 35u);
  EXPECT_FALSE(ExistCommunityVoteRewardFrozen(f.temp(), other));
  // Joining again keeps the frozen reward.
  countCommunityVoteReward(f.node->Env(),
                           Block(6, "h6", {VoteIn("j2", VOTE_TYPE_community, A(8), {Out(10, c)})}));
  EXPECT_EQ(GetCommunityVoteRewardFrozen(f.temp(), c), 35u);

  // A community leaving loses its mark, by the key that signs its withdrawal.
  const AddressCoin self = f.node->Keystore().Addr(1);
  SetCommunityAddr(f.temp(), self);
  // The transaction names c as its vote, yet the address of the signing key is the one that loses
  // its mark.
  countCommunityVoteReward(f.node->Env(), Block(7, "h7", {VoteOut("o", VOTE_TYPE_community, c)}));
  EXPECT_FALSE(ExistCommunityAddr(f.temp(), self));
  EXPECT_TRUE(ExistCommunityAddr(f.temp(), c));
}

// An event id is the Keccak-256 digest of the event's signature text. The types must be written
// exactly as here, without spaces or parameter names, because any change gives another digest.
TEST(RewardContractEvents, IdsAreTheEventSignatureDigests) {
  auto ids = ComputeRewardContractEventIds();
  auto hex = [](std::string_view sig) {
    auto d = platform::crypto::Keccak256(sig);
    return utils::Hex(std::string(utils::Bytes2string(d)));
  };
  EXPECT_EQ(ids.Event_LogRewardHistory,
            hex("LogRewardHistory(address,address,uint256,string,uint8)"));
  EXPECT_EQ(ids.Event_CommunityRewardPool, hex("LogCommunityRewardPool(address,uint256)"));
  // 32 digest bytes make 64 hex digits, so the id carries no prefix.
  EXPECT_EQ(ids.Event_LogRewardHistory.size(), 64u);
  // The node keeps them from its start.
  Fixture f;
  EXPECT_EQ(f.node->State().Event_LogRewardHistory, ids.Event_LogRewardHistory);
  EXPECT_EQ(f.node->State().Event_CommunityRewardPool, ids.Event_CommunityRewardPool);
}

// A contract transaction of the key of seed 1 calling to with the call data.
TxRef ContractCall(const AddressCoin& to, std::string payload) {
  TxBase b;
  b.Type = cfg::Wallet_tx_type_contract;
  b.Hash = "c";
  auto kp = testing::KeyFromSeed(1);
  b.Vin.emplace_back().Puk = std::string(utils::Bytes2string(kp.publicKey));
  b.Vout.push_back(Out(0, to));
  b.Payload = std::move(payload);
  return std::make_shared<Tx_Contract>(std::move(b));
}

// Builds call data in the contract ABI's layout: the four selector bytes, then the argument as a
// 32-byte big-endian word. Its value sits in the last byte, after 31 zero bytes.
std::string Call(std::string_view selectorHex, uint8_t arg) {
  std::string s;
  for (size_t i = 0; i < selectorHex.size(); i += 2) {
    s.push_back(static_cast<char>(std::stoi(std::string(selectorHex.substr(i, 2)), nullptr, 16)));
  }
  s.append(31, '\0');
  s.push_back(static_cast<char>(arg));
  return s;
}

TEST(CountRewardContract, SetRateSetsTheSendersRate) {
  Fixture f;
  const AddressCoin reward = A(0x44), other = A(0x45);
  // The rate is kept under the caller's address, which comes from the key in the transaction's
  // input and not from the call data.
  const std::string sender = K(f.node->Keystore().Addr(1));
  auto rate = [&] { return f.bm().witnessRatio.Load(sender); };
  // The steps run in order on one fixture, and want is the rate after each. A step that must
  // change nothing therefore expects the value left by the step before it.
  struct Step {
    const char* name;
    AddressCoin to;
    std::string payload;
    std::optional<uint16_t> want;
  } steps[] = {
      {"to another contract", other, Call("4afe2f80", 30), std::nullopt},
      {"three bytes", reward, Call("4afe2f80", 30).substr(0, 3), std::nullopt},
      {"the selector alone", reward, Call("4afe2f80", 30).substr(0, 4), std::nullopt},
      {"setRate 30", reward, Call("4afe2f80", 30), 30},
      {"delVote", reward, Call("9351f4f2", 50), 30},
      {"setRate 100", reward, Call("4afe2f80", 100), 100},
      {"setRate 101 is ignored", reward, Call("4afe2f80", 101), 100},
      {"setRate 255 is ignored", reward, Call("4afe2f80", 255), 100},
      {"setRate 0", reward, Call("4afe2f80", 0), 0},
  };
  for (const Step& s : steps) {
    countRewardContract(f.node->Env(), f.bm(), reward, *ContractCall(s.to, s.payload));
    EXPECT_EQ(rate(), s.want) << s.name;
  }
  // Without a reward contract nothing is its call, not even a call of no address.
  countRewardContract(f.node->Env(), f.bm(), AddressCoin(),
                      *ContractCall(AddressCoin(), Call("4afe2f80", 9)));
  // The rate is still the 0 of the last step, not the 9 of this call.
  EXPECT_EQ(rate(), 0);
  // Only contract transactions count.
  auto pay = ContractCall(reward, Call("4afe2f80", 7));
  // The copy keeps the recipient and a valid call to set 7, so only the kind of transaction can be
  // the reason that it is passed over.
  TxBase b = pay->Base();
  Tx_Pay asPay(b);
  countRewardContract(f.node->Env(), f.bm(), reward, asPay);
  EXPECT_EQ(rate(), 0);
}

}  // namespace reward_test
}  // namespace wuzo_chain::mining
