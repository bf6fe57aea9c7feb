/*
 * Tests the state a node keeps for itself, and the chain and digest built on it. The cases cover
 * the starting values of NodeState, cache eviction, locks per key, the separation of two nodes in
 * one process, the teardown of a node, a fresh Chain, and which keys StateDigest takes in. Nodes
 * run on a ManualClock, so time moves only when a test advances it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/clock/testing/manual_clock.h"
#include "platform/leveldb/engine.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/accounting/tx_history.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/testing/state_digest.h"
#include "wuzo_chain/mining/testing/test_node.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"
#include "wuzo_chain/node/node.h"

namespace wuzo_chain::mining {
namespace {

using platform::clock::testing::ManualClock;
using std::chrono::seconds;

// Each call makes its own in-memory file system, so two nodes share no files. A failure is
// recorded here and returned as null, which callers must check before they use the node.
std::unique_ptr<node::NodeContext> MakeNode(ManualClock& clock, const std::string& dir) {
  auto env = std::make_shared<platform::leveldb::MemEnv>();
  config::NodeSettingsInit init;
  init.addrPre = "WZ";
  auto n = node::NodeContext::Make(init, dir, env, false, node::NodeTime{&clock, &clock});
  EXPECT_TRUE(n.has_value());
  return n ? std::move(*n) : nullptr;
}

TEST(NodeState, StartsEmptyWithoutALongChain) {
  NodeState s;
  EXPECT_EQ(s.notImportGroupEnd, 190);
  EXPECT_FALSE(s.forks.Init.load());
  EXPECT_EQ(s.forks.GetLongChain(), nullptr);
  EXPECT_TRUE(s.offlineTxHandler.empty());
  EXPECT_EQ(s.balanceHistoryManager, nullptr);
  EXPECT_FALSE(s.SaveBlockTime.Exists());
  EXPECT_EQ(s.onChainInitialized.Size(), 0u);
  // Nothing receives from the channel in this test, so the first signal stays in it and the second
  // finds it full.
  EXPECT_TRUE(s.syncSignalChain.TrySend(false));
  EXPECT_FALSE(s.syncSignalChain.TrySend(false));  // capacity 1
  EXPECT_EQ(s.workModeLockStatic.signGroupHeight.load(), 0u);
  EXPECT_FALSE(s.TxCache.FindTxInCache("x").second);
  EXPECT_FALSE(s.TxCache.FindBlockHeadCache("x").second);
  // The first import after start creates the table and records nothing.
  s.SaveBlockTime.Record(5, "1s");
  EXPECT_TRUE(s.SaveBlockTime.Exists());
  EXPECT_FALSE(s.SaveBlockTime.Get(5));
  s.SaveBlockTime.Record(6, "2s");
  EXPECT_EQ(s.SaveBlockTime.Get(6), "2s");
}

TEST(TxCache, EvictsAtTheBoundAndKeepsPresentValues) {
  Cache c;
  auto first = std::make_shared<TxBaseItr>();
  c.AddTxInCache("k0", first);
  // Together with k0 this fills the cache exactly to its bound without evicting anything.
  for (int i = 1; i < kTxCacheEntries; i++) c.AddTxInCache("k" + std::to_string(i), first);
  auto other = std::make_shared<TxBaseItr>();
  c.AddTxInCache("k0", other);  // present: keeps its value, becomes the most recent
  EXPECT_EQ(c.FindTxInCache("k0").first, first);
  // Adding k0 again made it the most recent, which leaves k1 as the oldest entry; without that
  // refresh k0 would be the one to go.
  c.AddTxInCache("k80000", other);  // the 80,001st distinct key evicts the oldest, k1
  EXPECT_FALSE(c.FindTxInCache("k1").second);
  EXPECT_TRUE(c.FindTxInCache("k0").second);
  EXPECT_TRUE(c.FindTxInCache("k2").second);
  // A null transaction is not stored, so a later lookup reports a miss and not a hit with a null
  // value.
  c.AddTxInCache("none", nullptr);
  EXPECT_FALSE(c.FindTxInCache("none").second);

  // The bound is included in the loop, so one head more than fits is added: h0 to h100 for a bound
  // of 100.
  for (int i = 0; i <= kBlockHeadCacheEntries; i++) {
    auto h = std::make_shared<BlockHead>();
    h->Height = i;
    c.AddBlockHeadCache("h" + std::to_string(i), h);
  }
  EXPECT_FALSE(c.FindBlockHeadCache("h0").second);  // the 101st evicted the first
  EXPECT_TRUE(c.FindBlockHeadCache("h1").second);

  // Taken before the update to show that the head already handed out does not change: readers may
  // go on using it while the cache holds a newer one.
  auto held = c.FindBlockHeadCache("h1").first;
  auto next = std::make_shared<BlockHead>();
  next->Nextblockhash = "n";
  c.FlashBlockHeadCache("h1", next);
  EXPECT_EQ(c.FindBlockHeadCache("h1").first->Nextblockhash, "n");
  // Only the next hash was taken from the passed head; the height is still that of h1.
  EXPECT_EQ(c.FindBlockHeadCache("h1").first->Height, 1u);
  EXPECT_TRUE(held->Nextblockhash.empty());
  // For a hash not in the cache, the passed head itself is stored.
  c.FlashBlockHeadCache("new", next);
  EXPECT_EQ(c.FindBlockHeadCache("new").first, next);
}

TEST(KeyMutex, EqualKeysShareOneMutex) {
  KeyMutex<std::string> km;
  // Held by the main thread until both checks below are done, so the first thread cannot get past
  // its own Lock on the same key.
  auto unlock = km.Lock("a");
  std::atomic<bool> gotA{false}, gotB{false};
  std::thread ta([&] {
    auto u = km.Lock("a");
    gotA = true;
    u();
  });
  std::thread tb([&] {
    auto u = km.Lock("b");
    gotB = true;
    u();
  });
  // This join returns only if the lock on b does not wait for the one on a; with one mutex for
  // both keys the test would hang here.
  tb.join();
  EXPECT_TRUE(gotB.load());
  EXPECT_FALSE(gotA.load());
  unlock();
  ta.join();
  EXPECT_TRUE(gotA.load());
  // Both keys are still counted after their locks were released.
  EXPECT_EQ(km.Keys(), 2u);
}

// Each part of the state is changed or locked in node a and then looked at in node b, which must
// show no trace of it.
TEST(NodeContext, TwoNodesShareNoChainState) {
  ManualClock clock;
  auto a = MakeNode(clock, "/a");
  auto b = MakeNode(clock, "/b");
  ASSERT_TRUE(a && b);
  auto head = std::make_shared<BlockHead>();
  a->State().TxCache.AddBlockHeadCache("h", head);
  EXPECT_TRUE(a->State().TxCache.FindBlockHeadCache("h").second);
  EXPECT_FALSE(b->State().TxCache.FindBlockHeadCache("h").second);

  std::unique_lock taken(a->State().workModeLockStatic.lock);
  // Would fail if both nodes used the same mutex, since a's is held at this point.
  EXPECT_TRUE(b->State().workModeLockStatic.lock.try_lock());
  b->State().workModeLockStatic.lock.unlock();
  taken.unlock();

  auto unlock = a->State().createTxMutex.Lock("sender");
  EXPECT_EQ(b->State().createTxMutex.Keys(), 0u);
  unlock();

  a->Settings().EnableCache = false;
  EXPECT_TRUE(b->Settings().EnableCache.load());
}

TEST(NodeContext, EachNodeKeepsAndRegistersItsOwnBalanceHistory) {
  ManualClock clock;
  auto a = MakeNode(clock, "/a");
  auto b = MakeNode(clock, "/b");
  ASSERT_TRUE(a && b);
  BalanceHistory* own = a->State().balanceHistoryManager.get();
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, b->State().balanceHistoryManager.get());
  EXPECT_EQ(a->TxEnv().History, own);
  // Its name is taken in the node's registry, so snapshots carry it.
  EXPECT_TRUE(a->Snapshots().Add(a->State().balanceHistoryManager));
  a->SetServices({});
  // Setting empty services must not clear the history pointer, which comes from the node itself.
  EXPECT_EQ(a->TxEnv().History, own);
}

TEST(NodeContext, TypesThatUseANodesStoresAreRegisteredPerNode) {
  ManualClock clock;
  auto a = MakeNode(clock, "/a");
  auto b = MakeNode(clock, "/b");
  ASSERT_TRUE(a && b);
  const TxCtrlRegistry* ra = a->TxEnv().Registry;
  const TxCtrlRegistry* rb = b->TxEnv().Registry;
  ASSERT_TRUE(ra && rb);
  EXPECT_NE(ra, rb);
  // These classes have a controller object in the registry, and each node must have its own, since
  // a shared one would work on the stores of a single node.
  for (uint64_t cls : {41, 42, 43}) {
    SCOPED_TRACE(cls);
    ASSERT_NE(ra->GetTransactionCtrl(cls), nullptr);
    EXPECT_NE(ra->GetTransactionCtrl(cls), rb->GetTransactionCtrl(cls));
  }
  // For these classes the registry is asked for a maker instead of a controller.
  for (uint64_t cls : {44, 45, 46, 47, 48, 49}) EXPECT_TRUE(ra->GetMaker(cls)) << cls;
  EXPECT_EQ(a->State().offlineTxHandler.size(), 9u);
}

TEST(NodeContext, DestroyingANodeLeavesNoTaskOrTimer) {
  ManualClock clock;
  // Declared outside the node's scope because its timers and tasks write to them until the node is
  // gone.
  std::atomic<int> ticks{0}, ended{0};
  {
    auto n = MakeNode(clock, "/n");
    ASSERT_TRUE(n);
    n->Clock().Every(seconds(1), [&] { ticks++; });
    // Due long after the node is destroyed. If it survived, the last advance would add 1000 to
    // ticks.
    n->Clock().AfterFunc(seconds(100), [&] { ticks += 1000; });
    for (int i = 0; i < 2; i++) {
      n->Tasks().Start([&, node = n.get()](std::stop_token st) {
        // The clock moves only 3 seconds while the node lives, so this 5-second wait never runs
        // out and the loop ends by the stop request alone.
        while (node->Clock().WaitFor(seconds(5), st)) {
        }
        ended++;
      });
    }
    std::atomic<bool> spawned{false};
    utils::SpawnTask([&] { spawned = true; }, n->SpawnStarter());
    clock.Advance(seconds(3));
    EXPECT_TRUE(spawned.load());
    // The one-second timer fired at 1, 2 and 3 seconds.
    EXPECT_EQ(ticks.load(), 3);
    EXPECT_EQ(n->Clock().Now(), clock.Now());
    // The contract machine reads the node's clock.
    EXPECT_EQ(n->Cvm().Clock().time_since_epoch(),
              std::chrono::duration_cast<std::chrono::system_clock::duration>(clock.Now()));
  }
  // Read right after the scope closes: the node's destructor must have stopped both tasks and
  // waited for them.
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(clock.ArmedTimers(), 0u);
  clock.Settle();
  EXPECT_EQ(clock.LiveTasks(), 0u);
  // Passes the due times of both timers, so an unchanged count shows that neither is left.
  clock.Advance(seconds(200));
  EXPECT_EQ(ticks.load(), 3);
}

TEST(Chain, AHostsChainStartsEmptyWithNothingPending) {
  ManualClock clock;
  auto made = testing::TestNode::Make(clock, clock);
  ASSERT_TRUE(made);
  testing::TestNode& n = **made;
  // Saved before Make, which reads the highest height once while it builds the chain.
  ASSERT_TRUE(db::SaveHighstBlock(n.LevelDB(), 42).ok());
  auto c = Chain::Make(n.Env(), nullptr, 17);
  EXPECT_EQ(c->HighestBlock.load(), 42u);
  EXPECT_EQ(c->GetCurrentBlock(), 0u);
  EXPECT_TRUE(c->GetCurrentBlockHash().empty());
  EXPECT_EQ(c->Balance->countTotal.load(), 17u);
  EXPECT_EQ(c->Balance->chain, c.get());
  EXPECT_EQ(c->Balance->witnessBackup, c->WitnessBackup.get());
  EXPECT_EQ(c->WitnessBackup->chain, c.get());
  EXPECT_EQ(c->Balance->nodeWitness, nullptr);
  EXPECT_EQ(c->Balance->txAveGas.Index, 0u);
  for (uint64_t g : c->Balance->txAveGas.AllGas) EXPECT_EQ(g, 0u);
  EXPECT_EQ(c->Balance->depositWitness.Size(), 0u);
  EXPECT_TRUE(c->WitnessBackup->witnesses.empty());
  EXPECT_EQ(c->GetTemp(), nullptr);

  // The transaction model's view of it: its pool holds nothing, its swap pool takes nothing.
  services::Chain& view = *c;
  TxBaseItr tx;
  EXPECT_FALSE(view.GetTransactionManager().ExistTxByAddrTxid(tx));
  EXPECT_EQ(c->TransactionManager->GetUnpackedTransaction().FindTx().size(), 0u);
  // The ordinary pool is a real one and rejects the null transaction for lack of an input, while
  // the swap pool refuses whatever it is given.
  EXPECT_TRUE(platform::error::Is(view.GetTransactionManager().AddTx(nullptr), ErrTxWithoutInput));
  EXPECT_TRUE(platform::error::Is(view.GetTransactionSwapManager().AddTx(nullptr, 0),
                                  ErrNoTransactionPool));
  c->SetCurrentBlock(9, "hash");
  // Read through the interface to show that it reports the same height as the chain's own getter.
  EXPECT_EQ(view.CurrentBlock(), 9u);
  EXPECT_EQ(c->GetCurrentBlockHash(), "hash");
  c->SetStartingBlock(3, 1000);
  EXPECT_EQ(c->GetStartingBlock(), 3u);
  EXPECT_EQ(c->GetStartBlockTime(), 1000u);

  // The test node registered its own chain as the long chain.
  EXPECT_EQ(n.State().forks.GetLongChain().get(), &n.LongChain());
  EXPECT_EQ(n.Env().Chain, &n.LongChain());
}

// Two nodes are brought to the same state in different ways and must give the same digest; then
// keys are added one kind at a time to see which of them change it.
TEST(StateDigest, CoversTheStateAndLeavesOutNodeLocalKeys) {
  ManualClock clock;
  auto a = testing::TestNode::Make(clock, clock);
  auto b = testing::TestNode::Make(clock, clock);
  ASSERT_TRUE(a && b);
  auto& ta = (*a)->LevelTempDB();
  auto& tb = (*b)->LevelTempDB();
  std::string empty = testing::StateDigest(ta);
  EXPECT_EQ(empty.size(), 32u);
  EXPECT_EQ(empty, testing::StateDigest(tb));

  AddressCoin addr(std::vector<uint8_t>(26, 3));
  // Not committed yet, so a changed digest shows that pending values are included.
  ASSERT_TRUE(db::SetNotSpendBalance(ta, addr, 700).ok());  // pending
  std::string pending = testing::StateDigest(ta);
  EXPECT_NE(pending, empty);
  ASSERT_TRUE(db::SetNotSpendBalance(tb, addr, 700).ok());
  std::string key = std::string("\x01\x0c", 2) + std::string(26, 3);
  // The value is pending in one node and written in the other, and the equal digests show that
  // this difference does not count.
  ASSERT_TRUE(tb.Commit(std::vector<std::string>{key}).ok());  // written through to the store
  EXPECT_EQ(testing::StateDigest(tb), pending);

  // Hash keys count too.
  ASSERT_TRUE(ta.HSet(std::string("\x01\x23", 2) + "h", "f", "v").has_value());
  std::string withHash = testing::StateDigest(ta);
  EXPECT_NE(withHash, pending);

  // Node-local history and snapshot keys do not.
  for (std::string_view p : {std::string_view("\x01\x03", 2), std::string_view("\x01\x17", 2),
                             std::string_view("\x01\x1b", 2), std::string_view("\x01\x1c", 2)}) {
    ASSERT_TRUE(ta.Save(std::string(p) + "k", std::string("v")).ok());
    ASSERT_TRUE(ta.HSet(std::string(p) + "h", "f", "v").has_value());
  }
  EXPECT_EQ(testing::StateDigest(ta), withHash);
  // This prefix differs from the left-out ones only in its second byte, and the digest changes, so
  // keys are left out by their exact prefix.
  ASSERT_TRUE(ta.Save(std::string("\x01\x04", 2) + "k", std::string("v")).ok());
  EXPECT_NE(testing::StateDigest(ta), withHash);
}

}  // namespace
}  // namespace wuzo_chain::mining
