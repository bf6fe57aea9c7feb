#include "wuzo_chain/mining/sync/sync_drivers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "quellnet/config/config.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/accounting/witness_backup.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/testing/sync_testing.h"

namespace wuzo_chain::mining {
namespace sync_drivers_test {

namespace cfg = wuzo_chain::config;
using std::chrono::seconds;
using synctest::ManualClock;
using synctest::Node;
using synctest::Peers;
using Answer = std::optional<Result<std::optional<std::string>>>;

// A node at a given counted height and a peer that reports a height and answers the block
// fetch as the test says; the drivers run on a scope that ends before the nodes.
struct Driven {
  explicit Driven(int imported, int ahead = 1) : a(clock), b(clock) {
    auto g1 = a.MakeGenesis();
    EXPECT_FALSE(b.ImportGenesis(g1));
    auto blocks = a.Grow(imported + ahead);
    for (int i = 0; i < imported; ++i) EXPECT_FALSE(b.Import(blocks[i]));
    other = blocks.back();
    peers.Add("peer-a", a.core.get());
    sync = synctest::MakeSync(b, peers);
    scope = std::make_unique<platform::clock::Scope>(clock, clock);
  }
  ~Driven() { scope.reset(); }
  void Answers(std::function<Answer()> height, std::function<Answer()> block) {
    peers.SetHook([height, block](uint64_t msgid, const std::string&) -> Answer {
      if (msgid == cfg::MSGID_heightBlock) return height();
      if (msgid == cfg::MSGID_getBlockHeadVO) return block();
      return std::nullopt;
    });
  }
  // Runs the first download on the scope.
  void StartFirstDownload() {
    scope->Start([this](std::stop_token) {
      Error e = FirstDownloadBlock(*sync);
      std::lock_guard lock(mu);
      result = e;
      done = true;
    });
    clock.Settle();
  }
  bool Done() {
    std::lock_guard lock(mu);
    return done;
  }

  ManualClock clock;
  Node a, b;
  BlockHeadVORef other;  // a block the node lacks
  Peers peers;
  std::unique_ptr<SyncNode> sync;
  std::unique_ptr<platform::clock::Scope> scope;
  std::mutex mu;
  bool done = false;
  Error result;
};

Answer Height(uint64_t h) { return std::optional<std::string>(synctest::HeightAnswer(h)); }

TEST(FirstDownload, AHeightThatNeverGrowsEndsAfterFourIdlePasses) {
  // Local height → passes that asked the heights.
  for (auto [imported, asked] : {std::pair{3, 4}, std::pair{0, 3}}) {
    SCOPED_TRACE(imported);
    Driven d(imported);
    ASSERT_EQ(d.b.chain().GetCurrentBlock(), uint64_t(imported));
    // A copy under another hash: a failure that is no time-out.
    std::string wrong = *d.other->Proto();
    d.Answers([] { return Height(1000); },
              [wrong] { return Answer(std::optional<std::string>(wrong)); });
    d.StartFirstDownload();
    for (int i = 0; i < 10 && !d.Done(); ++i) d.clock.Advance(seconds(11));
    ASSERT_TRUE(d.Done());
    EXPECT_EQ(d.peers.Asked(cfg::MSGID_heightBlock), asked);
    EXPECT_EQ(d.result, ErrSyncWrongBlock);
    EXPECT_TRUE(d.b.chain().SyncBlockLock.try_lock());
    d.b.chain().SyncBlockLock.unlock();
  }
}

TEST(FirstDownload, TimeOutsPauseAMinuteAndAreNotJudged) {
  Driven d(0);
  std::atomic<uint64_t> remote{1000};
  d.Answers([&] { return Height(remote.load()); },
            [] { return Answer(platform::error::Fail(quellnet::config::ERROR_wait_msg_timeout)); });
  d.StartFirstDownload();
  EXPECT_EQ(d.peers.Asked(cfg::MSGID_heightBlock), 1);
  // A height of 0 that never grows would end at the fourth pass if the passes were judged.
  for (int pass = 2; pass <= 6; ++pass) {
    d.clock.Advance(seconds(59));
    EXPECT_EQ(d.peers.Asked(cfg::MSGID_heightBlock), pass - 1);
    d.clock.Advance(seconds(1));
    EXPECT_EQ(d.peers.Asked(cfg::MSGID_heightBlock), pass);
  }
  EXPECT_FALSE(d.Done());
  remote = 0;
  d.clock.Advance(seconds(60));
  ASSERT_TRUE(d.Done());
  EXPECT_EQ(d.peers.Asked(cfg::MSGID_heightBlock), 7);
  EXPECT_EQ(d.result.Text(), "wait message timeout");
}

TEST(FirstDownload, APassInWhichNoPeerServesTheRunIsIdle) {
  Driven d(0, 5);
  d.peers.SetHook([](uint64_t msgid, const std::string&) -> Answer {
    if (msgid != cfg::MSGID_getBlockHeadVOMore) return std::nullopt;
    return Answer(platform::error::Fail(quellnet::config::ERROR_wait_msg_timeout));
  });
  d.StartFirstDownload();
  for (int i = 0; i < 20 && !d.Done(); ++i) d.clock.Advance(seconds(11));
  ASSERT_TRUE(d.Done());
  EXPECT_EQ(d.result, ErrSyncNoRun);
  EXPECT_EQ(d.b.chain().GetCurrentBlock(), 0u);
}

TEST(FirstDownload, NobodyHigherIsOnePass) {
  Driven d(2);
  d.Answers([] { return Height(1); }, [] { return Answer(std::nullopt); });
  ASSERT_FALSE(d.b.chain().SyncBlockFinish.load());
  EXPECT_FALSE(FirstDownloadBlock(*d.sync));
  EXPECT_TRUE(d.b.chain().SyncBlockFinish.load());  // the schedule was compensated
  EXPECT_EQ(d.peers.Asked(cfg::MSGID_heightBlock), 1);
  EXPECT_EQ(d.peers.Asked(cfg::MSGID_getBlockHeadVO), 0);
  EXPECT_TRUE(d.b.chain().SyncBlockLock.try_lock());
  d.b.chain().SyncBlockLock.unlock();
}

TEST(FirstDownload, CatchesUpWithThePeer) {
  Driven d(0, 30);
  EXPECT_FALSE(FirstDownloadBlock(*d.sync));
  EXPECT_EQ(d.b.chain().GetCurrentBlock(), d.a.chain().GetCurrentBlock());
  EXPECT_EQ(d.b.Digest(), d.a.Digest());
  // The second pass finds nobody higher.
  EXPECT_EQ(d.peers.Asked(cfg::MSGID_heightBlock), 2);
}

TEST(SyncPass, ABlacklistedNodeAsksNobody) {
  for (bool blacklisted : {true, false}) {
    SCOPED_TRACE(blacklisted);
    Driven d(2);
    const uint64_t height = d.b.chain().GetCurrentBlock();
    WitnessBackup& wb = *d.b.chain().WitnessBackup;
    const AddressCoin coinbase = d.b.node->Keystore().Addr(1);
    ASSERT_TRUE(wb.haveWitness(coinbase));
    // Far above any limit of missed slots.
    const auto& key = coinbase.Bytes();
    if (blacklisted) wb.Blacklist.Store(std::string(key.begin(), key.end()), 1u << 30);
    SyncBlockOnce(*d.sync);
    EXPECT_EQ(d.peers.Asked(cfg::MSGID_heightBlock), blacklisted ? 0 : 1);
    EXPECT_EQ(d.b.chain().GetCurrentBlock(), blacklisted ? height : d.a.chain().GetCurrentBlock());
    EXPECT_GT(d.a.chain().GetCurrentBlock(), height);
    EXPECT_TRUE(d.b.chain().SyncBlockLock.try_lock());
    d.b.chain().SyncBlockLock.unlock();
  }
}

TEST(ForkCheckLoop, PassesOnSignalsAndOnTicksWithoutGrowth) {
  Driven d(2);
  d.Answers([] { return Height(0); }, [] { return Answer(std::nullopt); });
  d.scope->Start([&](std::stop_token st) { GoForkCheck(*d.sync, st); });
  d.clock.Settle();
  NoticeLoadBlockForDB(*d.sync);
  d.clock.Advance(seconds(1));
  EXPECT_EQ(d.peers.Asked(cfg::MSGID_heightBlock), 1);
  // Ticks every 20 s after the pass.
  d.clock.Advance(seconds(20));
  EXPECT_EQ(d.peers.Asked(cfg::MSGID_heightBlock), 2);
  // A chain that grows between ticks is left alone.
  for (int i = 0; i < 3; ++i) {
    Chain& c = d.b.chain();
    c.SetCurrentBlock(c.GetCurrentBlock() + 1, c.GetCurrentBlockHash());
    d.clock.Advance(seconds(20));
  }
  EXPECT_EQ(d.peers.Asked(cfg::MSGID_heightBlock), 2);
  d.clock.Advance(seconds(20));
  EXPECT_EQ(d.peers.Asked(cfg::MSGID_heightBlock), 3);
}

TEST(ForkCheckLoop, PassesWithoutGrowthSilenceTheSignalThenTheTicker) {
  Driven d(1);
  d.Answers([] { return Height(0); }, [] { return Answer(std::nullopt); });
  d.scope->Start([&](std::stop_token st) { GoForkCheck(*d.sync, st); });
  d.clock.Settle();
  auto passes = [&] { return d.peers.Asked(cfg::MSGID_heightBlock); };
  for (int i = 0; i < 101; ++i) d.clock.Advance(seconds(20));
  ASSERT_EQ(passes(), 101);
  // Over 100 idle passes: a signal starts none, the ticker still does.
  NoticeLoadBlockForDB(*d.sync);
  d.clock.Advance(seconds(1));
  EXPECT_EQ(passes(), 101);
  d.clock.Advance(seconds(19));
  EXPECT_EQ(passes(), 102);
  for (int i = 0; i < 98; ++i) d.clock.Advance(seconds(20));
  ASSERT_EQ(passes(), 200);
  // From 200 on, one pass an hour after the last.
  d.clock.Advance(seconds(3599));
  EXPECT_EQ(passes(), 200);
  d.clock.Advance(seconds(1));
  EXPECT_EQ(passes(), 201);
}

TEST(SyncQueue, EachValueIsOnePass) {
  Driven d(1);
  d.Answers([] { return Height(0); }, [] { return Answer(std::nullopt); });
  ASSERT_TRUE(GoSyncBlock(*d.sync, *d.scope));
  d.clock.Settle();
  ASSERT_TRUE(d.b.node->State().syncForNeighborChain.TrySend(true));
  d.clock.Advance(seconds(1));
  EXPECT_EQ(d.peers.Asked(cfg::MSGID_heightBlock), 1);
  d.clock.Advance(seconds(5));
  EXPECT_EQ(d.peers.Asked(cfg::MSGID_heightBlock), 1);
  d.b.node->State().syncForNeighborChain.Close();
  d.clock.Advance(seconds(1));
  EXPECT_EQ(d.scope->RunningTasks(), 0u);
}

TEST(SyncQueue, EveryRequestAHostSendsWhileTheDriverRunsIsOnePass) {
  Driven d(1);
  d.Answers([] { return Height(0); }, [] { return Answer(std::nullopt); });
  auto& q = d.b.node->State().syncForNeighborChain;
  auto passes = [&] { return d.peers.Asked(cfg::MSGID_heightBlock); };
  // The host sends the next request while the driver's pass runs, from its height request; the
  // driver has taken the one before, so the queue has room for it.
  constexpr int kDuring = 5;
  std::atomic<int> sent{0}, refused{0};
  d.peers.OnAsk([&](uint64_t msgid) {
    if (msgid != cfg::MSGID_heightBlock || sent.load() >= kDuring) return;
    if (q.TrySend(true)) {
      ++sent;
    } else {
      ++refused;
    }
  });
  ASSERT_TRUE(GoSyncBlock(*d.sync, *d.scope));
  d.clock.Settle();
  ASSERT_TRUE(q.TrySend(true));
  // The driver waits on the queue: each request starts its pass with no time passing.
  d.clock.Settle();
  ASSERT_EQ(passes(), kDuring + 1);
  EXPECT_EQ(refused.load(), 0);
  d.peers.OnAsk(nullptr);

  // A host thread sending as fast as the queue takes its requests.
  constexpr int kBurst = 50;
  std::thread host([&] {
    for (int i = 0; i < kBurst; ++i) EXPECT_TRUE(q.Send(true));
  });
  host.join();
  d.clock.Settle();
  EXPECT_EQ(passes(), kDuring + 1 + kBurst);

  q.Close();
  d.clock.Settle();
  EXPECT_EQ(d.scope->RunningTasks(), 0u);
}

}  // namespace sync_drivers_test
}  // namespace wuzo_chain::mining
