// Chain nodes end to end: three witnesses produce, co-sign and import their blocks on memnet and
// one manual clock; a node that joins late downloads what it missed and follows; a witness
// starts again from its last snapshot; a node that is no witness multicasts forged blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/accounting/builders.h"
#include "wuzo_chain/mining/accounting/witness_backup.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/sync/sync_responders.h"
#include "wuzo_chain/mining/testing/block_forgeries.h"
#include "wuzo_chain/mining/testing/producer_node_testing.h"
#include "wuzo_chain/mining/testing/producing_network.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_vote.h"
#include "wuzo_chain/protos/getblockheadvomorerequest.rec.h"

namespace wuzo_chain::mining::testing {
namespace {

namespace cfg = wuzo_chain::config;
using std::chrono::seconds;

constexpr int kWitnesses = 3;
constexpr int kLate = 3;       // joins after kJoinHeight blocks
constexpr int kRestarted = 1;  // the witness started again from its snapshot
constexpr uint64_t kJoinHeight = 300;
constexpr uint64_t kFinalHeight = 700;
constexpr uint64_t kSnapshotInterval = 50;
// Payers of the pay transactions, one per witness; the late node's key store holds the staking
// cycle's voters.
constexpr uint8_t kPayer = 50, kPayee = 60;
constexpr uint8_t kVoter = 70, kLight = 71, kBacker = 72;
constexpr uint64_t kGas = 1000;

uint64_t Balance(ChainNode& n, const AddressCoin& a) {
  return db::GetNotSpendBalance(n.Node().LevelTempDB(), a).second;
}

// Pay transactions from the three payers in turn, each offered to the pool of a witness that
// multicasts it.
struct Payments {
  FakeKeystore keys{"WZ", std::string(kTestPassword)};
  AddressCoin payee = keys.Add(kPayee);
  std::map<uint8_t, uint64_t> nonces;
  uint64_t paid = 0;
  int sent = 0;

  Error Send(ChainNetwork& net) {
    const int at = sent % kWitnesses;
    const uint8_t payer = static_cast<uint8_t>(kPayer + at);
    const uint64_t value = 100 + sent++;
    auto t = SignedPay(KeyFromSeed(payer), ++nonces[payer], payee, value, net[at].Height() + 50);
    if (!t) return Error::New("a payment could not be signed");
    if (Error err = net[at].Submit(t)) return err;
    paid += value;
    return Error();
  }
};

// Whether nodes 0 to n - 1 have the same counted height, last block and state.
::testing::AssertionResult Agree(ChainNetwork& net, int n) {
  for (int i = 1; i < n; ++i) {
    if (net[i].Height() != net[0].Height()) {
      return ::testing::AssertionFailure()
             << "node " << i << " at " << net[i].Height() << ", node 0 at " << net[0].Height();
    }
    if (net[i].LongChain().GetCurrentBlockHash() != net[0].LongChain().GetCurrentBlockHash()) {
      return ::testing::AssertionFailure() << "node " << i << " ends on another block";
    }
    if (net[i].Digest() != net[0].Digest()) {
      return ::testing::AssertionFailure() << "node " << i << " has another state";
    }
  }
  return ::testing::AssertionSuccess();
}

// Agree once the last slot's block is imported everywhere (ProducingNetwork::kCatchUp).
::testing::AssertionResult Agreed(ProducingNetwork& pn, int n) {
  (void)pn.AdvanceUntil(ProducingNetwork::kCatchUp, [&] { return bool(Agree(*pn.net, n)); });
  return Agree(*pn.net, n);
}

// The staking cycle of the late node's coinbase and voters, built by its builders, each step
// counted on every node before the next.
void StakingCycle(ProducingNetwork& pn, ChainNode& staker, const AddressCoin& witness) {
  const std::string pwd(kTestPassword);
  const AddressCoin self = staker.Coinbase();
  const AddressCoin voter = staker.Node().Keystore().Add(kVoter);
  const AddressCoin light = staker.Node().Keystore().Add(kLight);
  const AddressCoin backer = staker.Node().Keystore().Add(kBacker);
  const uint64_t backing = 5 * cfg::Mining_light_min;
  Chain& chain = staker.LongChain();
  TxBuilder b{staker.Node().Env(), chain.Balance->cacheTxlock, nullptr};
  StakingBuilders s{b,
                    chain,
                    staker.Node().State(),
                    &staker.Node().Context().Cvm(),
                    [](std::function<void()> f) { f(); },
                    nullptr};
  auto role = [](ChainNode& n, const AddressCoin& a) {
    return GetAddrState(n.LongChain(), n.Node().Env(), a);
  };
  auto candidate = [](ChainNode& n, const AddressCoin& a) {
    return n.LongChain().WitnessBackup->haveWitness(a);
  };

  ASSERT_FALSE(s.DepositIn(cfg::Mining_deposit, kGas, pwd, "late", 10));
  ASSERT_TRUE(pn.CountedEverywhere([&](ChainNode& n) { return candidate(n, self); }));
  ASSERT_FALSE(s.VoteIn(VOTE_TYPE_community, 20, witness, voter, cfg::Mining_vote, kGas, pwd, ""));
  ASSERT_FALSE(s.VoteIn(VOTE_TYPE_light, 0, {}, light, cfg::Mining_light_min, kGas, pwd, ""));
  ASSERT_FALSE(s.VoteIn(VOTE_TYPE_light, 0, {}, backer, cfg::Mining_light_min, kGas, pwd, ""));
  ASSERT_TRUE(pn.CountedEverywhere([&](ChainNode& n) {
    return role(n, voter) == 2 && role(n, light) == 3 && role(n, backer) == 3;
  }));
  ASSERT_FALSE(s.VoteIn(VOTE_TYPE_vote, 0, voter, backer, backing, kGas, pwd, ""));
  ASSERT_TRUE(pn.CountedEverywhere([&](ChainNode& n) {
    return n.LongChain().Balance->depositVote.Load(AddrKey(backer)).has_value();
  }));

  // Both withdrawals stay frozen long enough to be revoked.
  const uint64_t frozen = staker.Height() + 10'000;
  ASSERT_FALSE(s.VoteOut(VOTE_TYPE_light, light, cfg::Mining_light_min, kGas, pwd, frozen, ""));
  ASSERT_FALSE(s.DepositOut("", cfg::Mining_deposit, kGas, pwd, frozen));
  ASSERT_TRUE(pn.CountedEverywhere(
      [&](ChainNode& n) { return role(n, light) == 4 && !candidate(n, self); }));
  const std::string voteOut = pn.Counted(cfg::Wallet_tx_type_vote_out);
  const std::string depositOut = pn.Counted(cfg::Wallet_tx_type_deposit_out);
  ASSERT_FALSE(voteOut.empty());
  ASSERT_FALSE(depositOut.empty());
  ASSERT_FALSE(s.RevokeVoteOut(VOTE_TYPE_light, 0, {}, light, 0, kGas, voteOut, pwd, ""));
  ASSERT_FALSE(s.RevokeDepositOut(0, kGas, depositOut, pwd, "", 0));
  ASSERT_TRUE(pn.CountedEverywhere(
      [&](ChainNode& n) { return role(n, light) == 3 && candidate(n, self); }));
}

TEST(ChainNodes, ThreeWitnessesALateNodeARestartFromASnapshotAndForgedBlocksAgree) {
  Payments pay;
  FakeKeystore staking("WZ", std::string(kTestPassword));
  ChainNetworkOptions o;
  o.nodes = kWitnesses;
  o.witnesses = kWitnesses;
  auto fund = [&](const AddressCoin& a, uint64_t v) {
    Vout out;
    out.Address = a;
    out.Value = v;
    o.balances.push_back(out);
  };
  for (int i = 0; i < kWitnesses; ++i) {
    fund(pay.keys.Add(static_cast<uint8_t>(kPayer + i)), 1'000'000'000);
  }
  // The late node's coinbase is the key of seed kLate + 1.
  fund(staking.Add(kLate + 1), 2 * cfg::Mining_deposit + 10 * kGas);
  fund(staking.Add(kVoter), cfg::Mining_vote + 10 * kGas);
  fund(staking.Add(kLight), cfg::Mining_light_min + 10 * kGas);
  fund(staking.Add(kBacker), 6 * cfg::Mining_light_min + 10 * kGas);
  ProducingNetwork pn(o);
  ASSERT_FALSE(pn.Failure()) << pn.Failure().Text();
  ChainNetwork& net = *pn.net;
  ASSERT_FALSE(pn[kRestarted].SaveSnapshots(kSnapshotInterval));

  // Runs the chain until node 0 has counted height, with a payment every fifth second.
  int second = 0;
  auto runTo = [&](uint64_t height, bool paying) {
    while (net[0].Height() < height) {
      if (++second > 2000) return ::testing::AssertionFailure() << "the chain stalled";
      if (paying && second % 5 == 0) {
        if (Error err = pay.Send(net)) return ::testing::AssertionFailure() << err.Text();
      }
      if (!net.Advance(seconds(1))) return ::testing::AssertionFailure() << "no quiet network";
    }
    return ::testing::AssertionSuccess();
  };

  // Three witnesses alone.
  ASSERT_TRUE(runTo(kJoinHeight, true));
  ASSERT_TRUE(Agreed(pn, kWitnesses));
  for (uint64_t h = 2; h < net[0].Height(); ++h) {
    auto head = pn.Head(0, h);
    ASSERT_TRUE(head) << h;
    EXPECT_EQ(head->ExtSign.size(), kWitnesses - 1u) << h;
  }

  // The late node: block 1 only, then the first download in runs of 100 from block 2 on.
  std::mutex mu;
  std::vector<uint64_t> runs;
  for (int i = 0; i < kWitnesses; ++i) {
    net[i].Handle(cfg::MSGID_getBlockHeadVOMore, [&, i](const NetAddr&, const std::string& c) {
      protos::GetBlockHeadVOMoreRequest req;
      if (!req.Unmarshal(c)) {
        std::lock_guard l(mu);
        runs.push_back(req.Height);
      }
      return AnswerSyncRequest(net[i].Core(), cfg::MSGID_getBlockHeadVOMore, c);
    });
  }
  auto joined = pn.AddNode();
  ASSERT_TRUE(joined) << joined.error().Text();
  ChainNode& late = **joined;
  ASSERT_EQ(late.Index(), kLate);
  ASSERT_EQ(late.Coinbase(), staking.Addr(kLate + 1));
  EXPECT_FALSE(net[0].LongChain().WitnessBackup->haveWitness(late.Coinbase()));
  ASSERT_TRUE(late.StartChain());
  ASSERT_TRUE(net.Advance(seconds(0)));
  EXPECT_FALSE(late.Start()->FirstDownloadResult()) << late.Start()->FirstDownloadResult().Text();
  ASSERT_TRUE(Agree(net, kLate + 1));
  {
    std::lock_guard l(mu);
    std::vector<uint64_t> starts = runs;
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    std::vector<uint64_t> want;
    for (uint64_t h = 2; h <= net[0].Height(); h += 100) want.push_back(h);
    EXPECT_EQ(starts, want);
    ASSERT_GE(want.size(), 3u);
  }
  for (int i = 0; i < kWitnesses; ++i) {
    net[i].Handle(cfg::MSGID_getBlockHeadVOMore, [&, i](const NetAddr&, const std::string& c) {
      return AnswerSyncRequest(net[i].Core(), cfg::MSGID_getBlockHeadVOMore, c);
    });
  }

  // It follows the multicast blocks, and stakes and votes as the others count it.
  const uint64_t caughtUp = net[0].Height();
  ASSERT_TRUE(runTo(caughtUp + 20, true));
  ASSERT_TRUE(Agreed(pn, kLate + 1));
  StakingCycle(pn, late, net[0].Coinbase());
  if (HasFatalFailure()) return;

  // On to the end, the last payments with time to be counted.
  ASSERT_TRUE(runTo(kFinalHeight - 30, true));
  ASSERT_TRUE(runTo(kFinalHeight, false));
  ASSERT_TRUE(Agreed(pn, kLate + 1));
  EXPECT_GE(net[0].LongChain().HighestBlock.load(), kFinalHeight);
  for (int i = 0; i <= kLate; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Balance(net[i], pay.payee), pay.paid);
  }
  for (uint64_t h = 2; h <= net[kLate].Height(); ++h) {
    ASSERT_TRUE(pn.Head(kLate, h)) << h;
  }

  // The witness starts again from its last snapshot and catches up from its store and its
  // neighbours; its producer takes its slots again.
  const uint64_t snapshot = pn[kRestarted].Node().Context().Snapshots().Height();
  EXPECT_GT(snapshot + 2 * kSnapshotInterval, net[0].Height());
  EXPECT_LT(snapshot, net[0].Height());
  auto again =
      pn.Restart(kRestarted, {.fromSnapshot = true, .snapshotInterval = kSnapshotInterval});
  ASSERT_TRUE(again) << again.error().Text();
  ChainNode& restarted = **again;
  EXPECT_EQ(restarted.Node().Context().Snapshots().SnapshotStartHeight.load(), snapshot);
  EXPECT_FALSE(restarted.Start()->FirstDownloadResult())
      << restarted.Start()->FirstDownloadResult().Text();
  ASSERT_TRUE(Agree(net, kLate + 1));
  const size_t before = pn.Part(kRestarted).Builds().size();
  ASSERT_TRUE(runTo(net[0].Height() + 20, true));
  ASSERT_TRUE(runTo(net[0].Height() + 10, false));
  ASSERT_TRUE(Agreed(pn, kLate + 1));
  auto builds = pn.Part(kRestarted).Builds();
  EXPECT_GT(builds.size(), before);
  for (const auto& b : builds) EXPECT_FALSE(b.err) << b.err.Text();
  EXPECT_EQ(Balance(restarted, pay.payee), pay.paid);
  for (int i = 0; i <= kLate; ++i) EXPECT_EQ(net[i].RestartRequests(), 0) << i;

  // A fifth node, no witness, multicasts forgeries of the next block: nothing changes anywhere.
  auto fifth = net.AddNode();
  ASSERT_TRUE(fifth) << fifth.error().Text();
  ChainNode& forger = **fifth;
  auto genuine = NextBlock(net, 0, {});
  ASSERT_TRUE(genuine);
  ASSERT_TRUE(net.Advance(seconds(0)));
  auto foreign =
      SignedPay(KeyFromSeed(kPayer), 1'000, forger.Coinbase(), 5000, net[0].Height() + 50);
  ASSERT_TRUE(foreign);
  std::vector<uint64_t> heights;
  std::vector<std::string> digests;
  for (int i = 0; i <= kLate; ++i) {
    heights.push_back(net[i].Height());
    digests.push_back(net[i].Digest());
  }
  for (const auto& f : BlockForgeries(forger, foreign)) {
    SCOPED_TRACE(f.name);
    auto multicast = MulticastForgery(net, forger, *genuine, f);
    ASSERT_TRUE(multicast) << multicast.error().Text();
    const BlockHeadVORef& forged = *multicast;
    for (int i = 0; i <= kLate; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(net[i].Height(), heights[i]);
      EXPECT_EQ(net[i].Digest(), digests[i]);
      if (forged->BH->Hash != genuine->BH->Hash) {
        EXPECT_FALSE(LoadBlockHeadByHash(net[i].Node().LevelDB(), forged->BH->Hash).has_value());
      }
    }
  }
  ASSERT_TRUE(runTo(net[0].Height() + 10, false));
  ASSERT_TRUE(Agreed(pn, kLate + 1));
}

}  // namespace
}  // namespace wuzo_chain::mining::testing
