#include "wuzo_chain/mining/testing/chain_network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "quellnet/config/config.h"
#include "quellnet/engine/testing/test_log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/accounting/witness_backup.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/counting.h"
#include "wuzo_chain/mining/block/placement.h"
#include "wuzo_chain/mining/consensus/receive_block.h"
#include "wuzo_chain/mining/pool/transaction_manager.h"
#include "wuzo_chain/mining/sync/sync_drivers.h"
#include "wuzo_chain/mining/sync/sync_responders.h"
#include "wuzo_chain/mining/testing/block_forgeries.h"
#include "wuzo_chain/protos/getblockheadvomorerequest.rec.h"

namespace wuzo_chain::mining::testing {
namespace {

using namespace std::chrono_literals;
namespace cfg = wuzo_chain::config;

template <class T>
void SignWith(T& t, uint8_t seed) {
  auto sig = t.GetSign(KeyFromSeed(seed).privateKey, 0);
  ASSERT_TRUE(sig);
  t.SetSign(0, *sig);
  t.GetHash().clear();
  t.BuildHash();
}

std::shared_ptr<Tx_Pay> Pay(ChainNode& from, uint64_t nonce, const AddressCoin& to, uint64_t value,
                            uint64_t lock) {
  TxBase b;
  b.Type = cfg::Wallet_tx_type_pay;
  b.Vin_total = 1;
  Vin& in = b.Vin.emplace_back();
  in.Puk = from.Node().Keystore().Puk(from.Seed());
  in.Nonce = BigInt::FromUint64(nonce);
  Vout& out = b.Vout.emplace_back();
  out.Value = value;
  out.Address = to;
  b.Vout_total = 1;
  b.Gas = 1000;
  b.LockHeight = lock;
  auto t = std::make_shared<Tx_Pay>(std::move(b));
  SignWith(*t, from.Seed());
  return t;
}

bool Stored(ChainNode& n, const std::string& hash) {
  return LoadBlockHeadByHash(n.Node().LevelDB(), hash).has_value();
}

TEST(ChainNetwork, ThreeNodesStartFromTheSameGenesis) {
  ChainNetwork net;
  ASSERT_FALSE(net.Failure()) << net.Failure().Text();
  ASSERT_EQ(net.Size(), 3);
  EXPECT_TRUE(net.SameDigests());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ChainNode& n = net[i];
    // Block 1 is counted on every node: the balances are paid and the three deposits stand.
    EXPECT_EQ(db::GetNotSpendBalance(n.Node().LevelTempDB(), net[2].Coinbase()).second,
              1'000'000'000'000u);
    for (int w = 0; w < 3; ++w)
      EXPECT_TRUE(n.LongChain().WitnessBackup->haveWitness(net[w].Coinbase()));
    EXPECT_EQ(n.Node().Context().Settings().StartBlockHash(),
              net[0].Node().Context().Settings().StartBlockHash());
    // The election that follows block 1 already holds them all.
    auto [slot, prev] = NextSlot(n);
    ASSERT_TRUE(slot && prev);
    EXPECT_EQ(prev->Height, 1u);
    EXPECT_EQ(slot->WitnessBigGroup->Witnesses.size(), 3u);
  }
}

// Runs fn as a task of node n's clock; its result is read once the network is quiet.
template <class F>
std::shared_ptr<std::optional<std::invoke_result_t<F>>> OnNode(ChainNode& n, F fn) {
  auto out = std::make_shared<std::optional<std::invoke_result_t<F>>>();
  n.Node().Context().Tasks().Start([out, fn](std::stop_token) { out->emplace(fn()); });
  return out;
}

TEST(ChainNetwork, WitnessesLearnEachOthersNetworkAddressesThroughTheirReceivers) {
  ChainNetwork net({.nodes = 4});
  ASSERT_FALSE(net.Failure()) << net.Failure().Text();
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      if (i == j) continue;
      SCOPED_TRACE(std::to_string(i) + " knows " + std::to_string(j));
      // Witnesses look up the other witnesses; the fourth node is none and asks nothing.
      const bool expected = i < 3 && j < 3;
      EXPECT_EQ(net.Overlay()[i].nm->FindWhiteList(net[j].NetAddress()), expected);
      auto found = net[i].WitnessList().findWitnessAddrNet(net[j].Coinbase());
      EXPECT_EQ(found.has_value(), expected);
      EXPECT_EQ(found.value_or(""), expected ? net[j].NetAddress() : "");
    }
  }
}

TEST(ChainNetwork, AdvanceReturnsOnceEveryMessageAndItsConsequencesAreHandled) {
  ChainNetwork net;
  ASSERT_FALSE(net.Failure()) << net.Failure().Text();
  constexpr uint64_t kRelay = 90001, kAsk = 90002;
  // A relay around the ring, one hop per message, each hop on the receiver's dispatcher.
  std::atomic<int> hops{0};
  for (int i = 0; i < 3; ++i) {
    ChainNode& next = net[(i + 1) % 3];
    net[i].Handle(kRelay, [&, i](const NetAddr&, const std::string& c) {
      int left = std::stoi(c);
      hops++;
      if (left > 0) (void)net[i].SendP2p(kRelay, next.NetAddress(), std::to_string(left - 1));
      return std::optional<std::string>();
    });
  }
  net[1].Handle(kAsk, [](const NetAddr&, const std::string& c) {
    return std::optional<std::string>("re:" + c);
  });
  const auto start = net.Clock().Now();
  ASSERT_FALSE(net[0].SendP2p(kRelay, net[1].NetAddress(), "29"));
  auto answer = OnNode(net[0], [&] { return net[0].Request(kAsk, net[1].NetAddress(), "q", 10s); });
  ASSERT_TRUE(net.Advance(0s));
  EXPECT_EQ(hops.load(), 30);
  ASSERT_TRUE(answer->has_value());
  ASSERT_TRUE(**answer);
  EXPECT_EQ(***answer, "re:q");
  EXPECT_EQ(net.Clock().Now(), start);

  // An offline node answers nothing: the request waits out its time on the clock.
  net.SetOnline(1, false);
  answer = OnNode(net[0], [&] { return net[0].Request(kAsk, net[1].NetAddress(), "q", 10s); });
  ASSERT_TRUE(net.Advance(9900ms));
  EXPECT_FALSE(answer->has_value());
  ASSERT_TRUE(net.Advance(100ms));
  ASSERT_TRUE(answer->has_value());
  ASSERT_FALSE(**answer);
  EXPECT_EQ((**answer).error(), quellnet::config::ERROR_wait_msg_timeout);
  EXPECT_EQ((**answer).error().Text(), "wait message timeout");
  EXPECT_EQ(net[1].Multicast(kRelay, "0"), quellnet::config::ERROR_offline);
  // Back online, it answers again.
  net.SetOnline(1, true);
  answer = OnNode(net[0], [&] { return net[0].Request(kAsk, net[1].NetAddress(), "r", 10s); });
  ASSERT_TRUE(net.Advance(0s));
  ASSERT_TRUE(answer->has_value() && **answer);
  EXPECT_EQ(***answer, "re:r");
}

TEST(ChainNetwork, AMessageSentWithinAStepIsHandledBeforeTheStepsNextTimerFires) {
  ChainNetwork net;
  ASSERT_FALSE(net.Failure()) << net.Failure().Text();
  constexpr uint64_t kPing = 90004;
  std::atomic<int> handled{0};
  net[1].Handle(kPing, [&](const NetAddr&, const std::string&) {
    handled++;
    return std::optional<std::string>();
  });
  // Pairs of timers a millisecond apart, all within one step: the first of a pair sends, the
  // second looks at what node 1 has handled. The overlay's threads carry the message meanwhile,
  // at whatever speed the machine lets them run; the clock must not move on without it.
  constexpr int kPairs = 40;
  std::vector<int> seen(kPairs, -1);  // written by the timers, on the thread that advances
  std::vector<std::shared_ptr<platform::clock::Timer>> timers;
  for (int k = 0; k < kPairs; ++k) {
    timers.push_back(net.Clock().AfterFunc(
        2ms * k + 1ms, [&] { (void)net[0].SendP2p(kPing, net[1].NetAddress(), "ping"); }));
    timers.push_back(net.Clock().AfterFunc(2ms * k + 2ms, [&, k] { seen[k] = handled.load(); }));
  }
  ASSERT_TRUE(net.Advance(100ms));
  for (int k = 0; k < kPairs; ++k) EXPECT_EQ(seen[k], k + 1) << k;
}

TEST(ChainNetwork, WithLatencyMessagesAndAnswersArriveOnTheClockWithinIt) {
  ChainNetwork net;
  ASSERT_FALSE(net.Failure()) << net.Failure().Text();
  constexpr uint64_t kPing = 90005, kAsk = 90006;
  std::atomic<int> handled{0};
  net[1].Handle(kPing, [&](const NetAddr&, const std::string&) {
    handled++;
    return std::optional<std::string>();
  });
  net[1].Handle(kAsk, [](const NetAddr&, const std::string& c) {
    return std::optional<std::string>("re:" + c);
  });
  net.SetLatency(100ms, 7);
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(net[0].SendP2p(kPing, net[1].NetAddress(), "p"));
  ASSERT_TRUE(net.Advance(0s));
  EXPECT_EQ(handled.load(), 0);
  ASSERT_TRUE(net.Advance(100ms));
  EXPECT_EQ(handled.load(), 20);
  // Both ways are delayed: the answer is there within two latencies.
  auto answer = OnNode(net[0], [&] { return net[0].Request(kAsk, net[1].NetAddress(), "q", 10s); });
  ASSERT_TRUE(net.Advance(0s));
  EXPECT_FALSE(answer->has_value());
  ASSERT_TRUE(net.Advance(200ms));
  ASSERT_TRUE(answer->has_value() && **answer);
  EXPECT_EQ(***answer, "re:q");
  net.SetLatency(Duration::zero());
  ASSERT_FALSE(net[0].SendP2p(kPing, net[1].NetAddress(), "p"));
  ASSERT_TRUE(net.Advance(0s));
  EXPECT_EQ(handled.load(), 21);
}

TEST(ChainNetwork, SlotTasksOfOwnSlotsAskTheOtherWitnessesOnTheClock) {
  constexpr uint64_t kCosign = 90003;
  struct Asked {
    int node;
    int64_t slotTime, askedAt, answeredAt;
    std::vector<std::string> answers;
  };
  std::mutex mu;
  std::vector<Asked> asked;
  ChainNetworkOptions o;
  o.schedule = [&](ChainNode& n, ScheduleContext& sc) {
    sc.SyncBuildBlock = [&, self = &n](const WitnessRef& w, Duration) {
      const int64_t slotTime = w->CreateBlockTime;
      self->Node().Context().Tasks().Start([&, self, slotTime](std::stop_token) {
        auto& clock = self->Node().Context().Clock();
        Asked a{self->Index(), slotTime, clock.UnixSeconds(), 0, {}};
        for (int j = 0; j < 3; ++j) {
          if (j == self->Index()) continue;
          auto to = self->WitnessList().findWitnessAddrNet(
              self->Node().Keystore().Addr(static_cast<uint8_t>(j + 1)));
          if (!to) continue;
          auto r = self->Request(kCosign, *to, std::to_string(slotTime), 10s);
          a.answers.push_back(r ? r->value_or("absent") : r.error().Text());
        }
        a.answeredAt = clock.UnixSeconds();
        std::lock_guard l(mu);
        asked.push_back(a);
      });
    };
  };
  ChainNetwork net(o);
  ASSERT_FALSE(net.Failure()) << net.Failure().Text();
  for (int i = 0; i < 3; ++i) {
    net[i].Handle(kCosign, [i](const NetAddr&, const std::string& c) {
      return std::optional<std::string>(std::to_string(i) + ":" + c);
    });
  }
  net.SetOnline(2, false);
  ASSERT_TRUE(net.Advance(30s));
  std::lock_guard l(mu);
  std::set<int> producers;
  for (const auto& a : asked) {
    SCOPED_TRACE(a.node);
    producers.insert(a.node);
    // Each slot's task runs at its slot time, within one step.
    EXPECT_EQ(a.askedAt, a.slotTime);
    ASSERT_EQ(a.answers.size(), 2u);
    const std::string slot = std::to_string(a.slotTime);
    if (a.node == 2) {
      // Offline, it reaches nobody: its requests fail at once.
      EXPECT_EQ(a.answers[0], "node offline");
      EXPECT_EQ(a.answers[1], "node offline");
      EXPECT_EQ(a.answeredAt, a.askedAt);
      continue;
    }
    // The online witness answers at once; the offline one after the request's 10 s.
    EXPECT_EQ(a.answers[0], a.node == 0 ? "1:" + slot : "0:" + slot);
    EXPECT_EQ(a.answers[1], "wait message timeout");
    EXPECT_EQ(a.answeredAt, a.askedAt + 10);
  }
  EXPECT_EQ(producers, (std::set<int>{0, 1, 2}));
}

TEST(ChainNetwork, MulticastBlocksAreImportedByEveryNode) {
  ChainNetwork net;
  ASSERT_FALSE(net.Failure()) << net.Failure().Text();
  std::set<std::string> producers;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    auto b = NextBlock(net, 0, {});
    ASSERT_TRUE(b);
    producers.insert(b->BH->Witness.B58String());
    ASSERT_FALSE(Deliver(net, 0, b));
    for (int n = 0; n < 3; ++n) EXPECT_TRUE(Stored(net[n], b->BH->Hash)) << n;
  }
  // Every witness of block 1 had slots, and every node counted the same blocks.
  EXPECT_EQ(producers.size(), 3u);
  EXPECT_GT(net[0].Height(), 6u);
  EXPECT_TRUE(net.SameHeights());
  EXPECT_TRUE(net.SameDigests());
  // A block whose bytes do not decode, or whose head is not its hash, changes nothing.
  const uint64_t h = net[1].Height();
  auto b = NextBlock(net, 0, {});
  ASSERT_TRUE(b);
  auto bytes = b->Proto();
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(RecvMulticastBlock(net[1].Core(), bytes->substr(0, bytes->size() / 2)));
  b->BH->Height++;
  auto forged = b->Proto();
  ASSERT_TRUE(forged);
  EXPECT_EQ(RecvMulticastBlock(net[1].Core(), *forged), ErrBlockHashMismatch);
  EXPECT_EQ(net[1].Height(), h);
}

TEST(ChainNetwork, SubmittedPaymentReachesEveryPoolAndIsCountedEverywhere) {
  ChainNetwork net;
  ASSERT_FALSE(net.Failure()) << net.Failure().Text();
  ChainNode& payer = net[1];
  // Block 1 counts no nonce, its deposits' included.
  auto pay = Pay(payer, 1, net[2].Coinbase(), 5000, 100);
  ASSERT_FALSE(payer.Submit(pay));
  ASSERT_TRUE(net.Advance(0s));
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    TransactionManager& pool = *net[n].LongChain().TransactionManager;
    EXPECT_TRUE(pool.ExistTxByAddrTxid(*pay));
  }
  // The producer packs its own copy; every node counts it.
  const uint64_t before =
      db::GetNotSpendBalance(net[0].Node().LevelTempDB(), net[2].Coinbase()).second;
  for (int i = 0; i < 6; ++i) {
    auto b = NextBlock(net, 0, i == 0 ? std::vector<TxRef>{pay} : std::vector<TxRef>{});
    ASSERT_TRUE(b);
    ASSERT_FALSE(Deliver(net, 0, b));
  }
  EXPECT_TRUE(net.SameDigests());
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_GE(db::GetNotSpendBalance(net[n].Node().LevelTempDB(), net[2].Coinbase()).second,
              before + 5000);
    // Counted, it left every pool.
    EXPECT_FALSE(net[n].LongChain().TransactionManager->ExistTxByAddrTxid(*pay));
  }
}

TEST(ChainNetwork, SixtyBlocksOfPaymentsFromEveryNodeLeaveOneState) {
  ChainNetwork net({.nodes = 4});
  ASSERT_FALSE(net.Failure()) << net.Failure().Text();
  const AddressCoin to = net[3].Coinbase();
  const uint64_t start = db::GetNotSpendBalance(net[3].Node().LevelTempDB(), to).second;
  std::vector<uint64_t> nonce(3, 0);
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    ChainNode& from = net[i % 3];
    auto pay = Pay(from, ++nonce[i % 3], to, 100 + i, net[0].Height() + 50);
    ASSERT_FALSE(from.Submit(pay));
    ASSERT_FALSE(Deliver(net, i % 4, NextBlock(net, i % 4, {pay})));
  }
  ASSERT_TRUE(net.SameHeights());
  EXPECT_TRUE(net.SameDigests());
  EXPECT_GT(net[0].Height(), 55u);
  // Block i is at height i + 2; the payments of the counted blocks have arrived.
  uint64_t counted = 0;
  for (uint64_t i = 0; i + 2 <= net[0].Height(); ++i) counted += 100 + i;
  EXPECT_EQ(db::GetNotSpendBalance(net[3].Node().LevelTempDB(), to).second - start, counted);
}

TEST(ChainNetwork, NodeOfflineForABlockStaysBehindAndAsksForSync) {
  ChainNetwork net;
  ASSERT_FALSE(net.Failure()) << net.Failure().Text();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Deliver(net, 0, NextBlock(net, 0, {})));
  const uint64_t height = net[2].Height();
  const uint64_t placed = NextSlot(net[2]).second->Height;
  while (net[2].Node().State().syncSignalChain.TryReceive()) {
  }
  net.SetOnline(2, false);
  auto missed = NextBlock(net, 0, {});
  ASSERT_FALSE(Deliver(net, 0, missed));
  EXPECT_FALSE(Stored(net[2], missed->BH->Hash));
  net.SetOnline(2, true);
  for (int i = 0; i < 4; ++i) {
    auto b = NextBlock(net, 0, {});
    ASSERT_FALSE(Deliver(net, 0, b));
    EXPECT_TRUE(Stored(net[1], b->BH->Hash));
    // Its predecessor unknown, the block is neither placed nor stored there.
    EXPECT_FALSE(Stored(net[2], b->BH->Hash));
  }
  EXPECT_EQ(NextSlot(net[2]).second->Height, placed);
  EXPECT_EQ(net[2].Height(), height);
  EXPECT_GT(net[0].Height(), net[2].Height());
  EXPECT_EQ(net[0].Height(), net[1].Height());
  EXPECT_EQ(net[0].Digest(), net[1].Digest());
  // Each such block asked block sync to run.
  EXPECT_TRUE(net[2].Node().State().syncSignalChain.TryReceive());
}

TEST(ChainNetwork, RestartedNodeReplaysItsCountedChainFromBlockOne) {
  ChainNetwork net;
  ASSERT_FALSE(net.Failure()) << net.Failure().Text();
  std::map<uint64_t, std::string> digests;  // node 2's, by counted height
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(Deliver(net, 0, NextBlock(net, 0, {})));
    digests[net[2].Height()] = net[2].Digest();
  }
  auto again = net.Restart(2);
  ASSERT_TRUE(again) << again.error().Text();
  // The deposits of block 1 stand again, and the replay reaches a state the node had.
  for (int w = 0; w < 3; ++w) {
    EXPECT_TRUE((*again)->LongChain().WitnessBackup->haveWitness(net[w].Coinbase()));
  }
  EXPECT_GT((*again)->Height(), 1u);
  ASSERT_TRUE(digests.contains((*again)->Height())) << (*again)->Height();
  EXPECT_EQ((*again)->Digest(), digests[(*again)->Height()]);
  // The blocks not yet counted were never linked from their predecessors, so the replay ends
  // before them, and the next block follows a block the node does not have: it asks for sync.
  const uint64_t replayed = (*again)->Height();
  while ((*again)->Node().State().syncSignalChain.TryReceive()) {
  }
  auto b = NextBlock(net, 0, {});
  auto bytes = b->Proto();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(RecvMulticastBlock((*again)->Core(), *bytes), ERROR_fork_import_block);
  EXPECT_TRUE((*again)->Node().State().syncSignalChain.TryReceive());
  ASSERT_FALSE(Deliver(net, 0, b));
  EXPECT_TRUE(Stored(net[1], b->BH->Hash));
  EXPECT_FALSE(Stored(**again, b->BH->Hash));
  EXPECT_EQ((*again)->Height(), replayed);
}

TEST(ChainNetwork, LateNodesTakeBlockOneAndOnlyWhatFollowsWhatTheyHold) {
  ChainNetwork net;
  ASSERT_FALSE(net.Failure()) << net.Failure().Text();
  const uint64_t atStart = net[0].Height();
  // Joining before any further block: the same state, and every block from now on.
  auto early = net.AddNode();
  ASSERT_TRUE(early) << early.error().Text();
  EXPECT_EQ((*early)->Index(), 3);
  EXPECT_TRUE(net.SameDigests());
  for (int i = 0; i < 6; ++i) {
    auto b = NextBlock(net, 0, {});
    ASSERT_FALSE(Deliver(net, 0, b));
    EXPECT_TRUE(Stored(**early, b->BH->Hash));
  }
  EXPECT_GT(net[0].Height(), 1u);
  EXPECT_TRUE(net.SameHeights());
  EXPECT_TRUE(net.SameDigests());
  // Joining later: block 1 only; the blocks it is sent follow blocks it never had.
  auto late = net.AddNode();
  ASSERT_TRUE(late) << late.error().Text();
  for (int i = 0; i < 3; ++i) {
    auto b = NextBlock(net, 0, {});
    ASSERT_FALSE(Deliver(net, 0, b));
    EXPECT_TRUE(Stored(**early, b->BH->Hash));
    EXPECT_FALSE(Stored(**late, b->BH->Hash));
  }
  EXPECT_EQ((*late)->Height(), atStart);
  EXPECT_EQ((*early)->Digest(), net[0].Digest());
  // Its neighbours are every other node.
  EXPECT_EQ((*late)->Peers().GetLogicNodes().size(), 4u);
}

// The newest counted block's hash.
std::string LastCounted(ChainNode& n) {
  auto [w, b] = GetLastBlock(n.Schedule());
  return b ? b->Id : std::string();
}

TEST(ChainNetwork, LateNodeDownloadsTheChainInBatchesThenFollowsTheMulticastBlocks) {
  ChainNetwork net;
  ASSERT_FALSE(net.Failure()) << net.Failure().Text();
  // Every run of blocks a node hands out, by the height it starts at.
  std::mutex mu;
  std::vector<uint64_t> runs;
  for (int i = 0; i < 3; ++i) {
    net[i].Handle(cfg::MSGID_getBlockHeadVOMore, [&, i](const NetAddr&, const std::string& c) {
      protos::GetBlockHeadVOMoreRequest req;
      EXPECT_FALSE(req.Unmarshal(c));
      {
        std::lock_guard l(mu);
        runs.push_back(req.Height);
      }
      return AnswerSyncRequest(net[i].Core(), cfg::MSGID_getBlockHeadVOMore, c);
    });
  }
  std::vector<uint64_t> nonce(3, 0);
  const AddressCoin to = net[2].Coinbase();
  for (int i = 0; i < 250; ++i) {
    SCOPED_TRACE(i);
    std::vector<TxRef> txs;
    if (i % 10 == 0) {
      ChainNode& from = net[i % 3];
      auto pay = Pay(from, ++nonce[i % 3], to, 100 + i, net[0].Height() + 50);
      ASSERT_FALSE(from.Submit(pay));
      txs.push_back(pay);
    }
    ASSERT_FALSE(Deliver(net, i % 3, NextBlock(net, i % 3, txs)));
  }
  ASSERT_TRUE(net.SameHeights());
  ASSERT_GT(net[0].Height(), 240u);

  auto late = net.AddNode();
  ASSERT_TRUE(late) << late.error().Text();
  ChainNode& n = **late;
  SyncNode sync{n.Core(), n.Sync()};
  sync.tasks = &n.Node().Context().Tasks();
  auto first = OnNode(n, [&] { return FirstDownloadBlock(sync); });
  ASSERT_TRUE(net.Advance(0s));
  ASSERT_TRUE(first->has_value());
  EXPECT_FALSE(**first) << (**first).Text();
  {
    std::lock_guard l(mu);
    // From the block after block 1, 100 at a time, up to the tip; a run that ends at the tip
    // is asked of every highest neighbour in case one knows more.
    EXPECT_EQ(runs, (std::vector<uint64_t>{2, 102, 202, 202, 202}));
  }
  EXPECT_TRUE(n.LongChain().SyncBlockFinish.load());
  EXPECT_EQ(n.Height(), net[0].Height());
  EXPECT_EQ(LastCounted(n), LastCounted(net[0]));
  EXPECT_EQ(n.Digest(), net[0].Digest());
  EXPECT_TRUE(net.SameDigests());

  // From now on the multicast blocks follow what it holds.
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    auto b = NextBlock(net, i % 3, {});
    ASSERT_FALSE(Deliver(net, i % 3, b));
    EXPECT_TRUE(Stored(n, b->BH->Hash));
  }
  EXPECT_TRUE(net.SameHeights());
  EXPECT_EQ(LastCounted(n), LastCounted(net[0]));
  EXPECT_TRUE(net.SameDigests());
}

TEST(ChainNetwork, ALateNodeStartedAsAHostStartsItCatchesUpWithTheLoggerOn) {
  // At the level a host logs at, so that every text of the start and the download is formatted.
  quellnet::engine::testing::LogAtLeast(quellnet::engine::LevelInfo);
  ChainNetwork net;
  ASSERT_FALSE(net.Failure()) << net.Failure().Text();
  for (int i = 0; i < 30 && net[0].Height() < 12; ++i) {
    ASSERT_FALSE(Deliver(net, i % 3, NextBlock(net, i % 3, {})));
  }
  ASSERT_EQ(net[0].Height(), 12u);
  auto late = net.AddNode();
  ASSERT_TRUE(late) << late.error().Text();
  ChainNode& n = **late;
  ASSERT_TRUE(n.StartChain());
  // The first download runs at once, without waiting for a slot or a tick.
  ASSERT_TRUE(net.Advance(0s));
  EXPECT_EQ(n.Height(), 12u);
  EXPECT_EQ(n.Digest(), net[0].Digest());
  EXPECT_FALSE(n.Start()->FirstDownloadResult()) << n.Start()->FirstDownloadResult().Text();
}

TEST(ChainNetwork, ForgedBlocksMulticastByANonWitnessChangeNothingAnywhere) {
  ChainNetwork net;
  ASSERT_FALSE(net.Failure()) << net.Failure().Text();
  auto joined = net.AddNode();
  ASSERT_TRUE(joined) << joined.error().Text();
  ChainNode& forger = **joined;
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(Deliver(net, i % 3, NextBlock(net, i % 3, {})));
  ASSERT_TRUE(net.SameHeights());

  // The genuine next block, which no node has yet; each forgery is a copy of it.
  auto genuine = NextBlock(net, 0, {});
  ASSERT_TRUE(genuine);
  const auto forgeries =
      BlockForgeries(forger, Pay(net[1], 1, forger.Coinbase(), 5000, net[0].Height() + 50));
  std::vector<uint64_t> heights;
  std::vector<std::string> digests, placed;
  for (int i = 0; i < net.Size(); ++i) {
    heights.push_back(net[i].Height());
    digests.push_back(net[i].Digest());
    placed.push_back(NextSlot(net[i]).second->Id);
  }
  for (const auto& f : forgeries) {
    SCOPED_TRACE(f.name);
    auto multicast = MulticastForgery(net, forger, *genuine, f);
    ASSERT_TRUE(multicast) << multicast.error().Text();
    const BlockHeadVORef& forged = *multicast;
    for (int i = 0; i < net.Size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(net[i].Height(), heights[i]);
      EXPECT_EQ(net[i].Digest(), digests[i]);
      EXPECT_EQ(NextSlot(net[i]).second->Id, placed[i]);
      if (forged->BH->Hash != genuine->BH->Hash) {
        EXPECT_FALSE(Stored(net[i], forged->BH->Hash));
      }
    }
  }
  // The genuine block, relayed by the same node, still takes its slot everywhere, and the chain
  // goes on as one.
  ASSERT_FALSE(Deliver(net, forger.Index(), genuine));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Deliver(net, i, NextBlock(net, i, {})));
  for (int i = 0; i < net.Size(); ++i) EXPECT_TRUE(Stored(net[i], genuine->BH->Hash)) << i;
  EXPECT_GT(net[0].Height(), heights[0]);
  EXPECT_TRUE(net.SameHeights());
  EXPECT_TRUE(net.SameDigests());
}

}  // namespace
}  // namespace wuzo_chain::mining::testing
