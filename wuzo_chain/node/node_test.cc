/*
 * Checks that nodes in one process keep their state apart, that committed data is there when a
 * directory is opened again, and that destroying a node ends its jobs and check workers first.
 * Each test makes real nodes, over a memory environment or a temporary directory. Where timing
 * matters, a manual clock serves as both clock and task starter, so jobs come due only when the
 * test advances it. The queue test puts fake chains behind the nodes and watches what the workers
 * deliver to them.
 */
#include "wuzo_chain/node/node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock/testing/manual_clock.h"
#include "platform/leveldb/engine.h"
#include "platform/testenv/testenv.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/testing/standins_testing.h"

namespace wuzo_chain::node {
namespace {

TEST(NodeContext, TwoContextsShareNothing) {
  // Both nodes use this one environment, so only their directories keep the stores apart. It also
  // outlives node a, which lets "/a" be opened again at the end.
  auto env = std::make_shared<platform::leveldb::MemEnv>();
  config::NodeSettingsInit ia, ib;
  ia.addrPre = "AA";
  ib.areaText = "otherchain";
  auto a = NodeContext::Make(ia, "/a", env);
  auto b = NodeContext::Make(ib, "/b", env, /*withEventBus=*/true);
  ASSERT_TRUE(a && b);
  NodeContext& na = **a;
  NodeContext& nb = **b;

  ASSERT_TRUE(db::SaveHighstBlock(*na.Stores().LevelDB, 9).ok());
  ASSERT_TRUE(db::SaveAddressBind(*na.Stores().LevelTempDB, "x", "y").ok());
  EXPECT_EQ(db::GetHighstBlock(*na.Stores().LevelDB), 9u);
  EXPECT_EQ(db::GetHighstBlock(*nb.Stores().LevelDB), 0u);
  EXPECT_FALSE(db::CheckAddressBind(*nb.Stores().LevelTempDB, "x", "y"));
  // Commits the height 9 that the reopened directory must still report.
  ASSERT_TRUE(na.Stores().LevelDB->StoreSnapAndReset({}).has_value());
  EXPECT_EQ(db::GetHighstBlock(*nb.Stores().LevelDB), 0u);

  na.Settings().EnableCache = false;
  EXPECT_TRUE(nb.Settings().EnableCache);
  EXPECT_EQ(na.Settings().chain.AddrPre(), "AA");
  EXPECT_EQ(nb.Settings().chain.AddrPre(), "IM");  // the default, fixed when made
  EXPECT_NE(na.Settings().AreaName, nb.Settings().AreaName);
  // Each node's contract machine runs over that node's own stores and settings.
  EXPECT_EQ(na.Cvm().Env().db, na.Stores().LevelDB.get());
  EXPECT_EQ(nb.Cvm().Env().dbTemp, nb.Stores().LevelTempDB.get());
  EXPECT_EQ(na.Cvm().Env().settings, &na.Settings().chain);
  EXPECT_NE(&na.Cvm().globalCacheObj(), &nb.Cvm().globalCacheObj());
  EXPECT_EQ(na.EventBus(), nullptr);
  EXPECT_NE(nb.EventBus(), nullptr);

  // Names, snapshots, caches, tasks and limits are each node's own.
  na.Names().AddName("alpha", {}, "tx", {}, {}, 1, 0, 0, false);
  EXPECT_FALSE(nb.Names().Get("alpha"));
  // The call returns an error value that is false on success, hence the negative assertion.
  ASSERT_FALSE(na.Snapshots().Save(1));
  EXPECT_EQ(na.Snapshots().Height(), 1u);
  EXPECT_EQ(nb.Snapshots().Height(), 0u);
  auto saved = na.Stores().LevelTempDB->Get(std::string(config::DBKEY_snapshot) + "name");
  // The read can fail, or succeed without finding the key; both are ruled out before the double
  // dereference below.
  ASSERT_TRUE(saved && *saved);
  // Loads the bytes saved by node a straight into node b's names, without going through b's
  // registry.
  mining::name::NameSnapshot restore(nb.Names());
  ASSERT_FALSE(restore.SnapshotDeSerialize(**saved));
  EXPECT_EQ(nb.Names().Get("alpha"), na.Names().Get("alpha"));
  // Make has already registered a manager of this name, so a second one is refused.
  EXPECT_EQ(na.Snapshots().Add(std::make_shared<mining::name::NameSnapshot>(na.Names())),
            mining::snapshot::errSnapshoterExist);
  EXPECT_TRUE(na.TransCache().Set("tx", 1));
  EXPECT_FALSE(nb.TransCache().Exists("tx"));
  ASSERT_TRUE(na.TaskM().Do("job", std::chrono::hours(1), [] {}));
  EXPECT_FALSE(nb.TaskM().Exists("job"));
  // Each takes its whole burst from a bucket of its own.
  ASSERT_TRUE(na.RpcReqLimiter().AllowN("handleTxLimit", config::HandleTxTokens));
  EXPECT_EQ(nb.RpcReqLimiter().Len("handleTxLimit"), 0u);
  EXPECT_TRUE(nb.RpcReqLimiter().AllowN("handleTxLimit", config::HandleTxTokens));
  {
    std::lock_guard lock(na.DbLock());
    // Succeeds while a's lock is held only because b has a lock of its own; no guard owns it, so
    // it is released by hand.
    EXPECT_TRUE(nb.DbLock().try_lock());
    nb.DbLock().unlock();
  }

  // Destroying one stops its tasks and closes its stores; the directory opens again with what it
  // committed.
  a->reset();
  auto again = NodeContext::Make(ia, "/a", env);
  ASSERT_TRUE(again);
  EXPECT_EQ(db::GetHighstBlock(*(*again)->Stores().LevelDB), 9u);
}

TEST(NodeContext, OpensOnAnEmptyDirectoryOnDisk) {
  // Declared before the nodes because the clock must outlive them.
  platform::clock::testing::ManualClock clock;
  const std::string dir = platform::testenv::TempDir("node_fresh_disk");
  {
    // Without a memory environment the stores go to disk. The inner block destroys this node,
    // closing its stores before the same directory is opened again.
    auto made = NodeContext::Make({}, dir, nullptr, false, NodeTime{&clock, &clock});
    ASSERT_TRUE(made) << made.error().Text();
    ASSERT_TRUE(db::SaveHighstBlock(*(*made)->Stores().LevelDB, 4).ok());
    ASSERT_TRUE((*made)->Stores().LevelDB->StoreSnapAndReset({}).has_value());
  }
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(dir) / "wallet" / "data"));
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(dir) / "wallet" / "temp"));
  auto again = NodeContext::Make({}, dir, nullptr, false, NodeTime{&clock, &clock});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(db::GetHighstBlock(*(*again)->Stores().LevelDB), 4u);
  // The stores are closed before their files are removed.
  again->reset();
  std::filesystem::remove_all(dir);
}

TEST(NodeContext, TaskManagerRunsOnTheNodesClockAndStopsWithIt) {
  using namespace std::chrono_literals;
  platform::clock::testing::ManualClock clock;
  auto made = NodeContext::Make({}, "/t", std::make_shared<platform::leveldb::MemEnv>(), false,
                                NodeTime{&clock, &clock});
  ASSERT_TRUE(made);
  std::unique_ptr<NodeContext> n = std::move(*made);
  std::string log;  // written only on the advancing thread
  ASSERT_TRUE(n->TaskM().Do("slow", 5s, [&] { log += 's'; }));
  ASSERT_TRUE(n->TaskM().Do("fast", 2s, [&] { log += 'f'; }));
  clock.Advance(6s);
  // The 2s job is due at 2, 4 and 6 and the 5s job at 5, which gives f, f, s, f.
  EXPECT_EQ(log, "ffsf");
  ASSERT_TRUE(n->TaskM().Stop("slow"));
  ASSERT_TRUE(n->TaskM().Stop("fast"));

  // A job in progress when the node goes: its wait on the node's clock ends, and the node is
  // gone only after the job has returned.
  std::atomic<bool> entered{false}, finished{false}, waitEnded{true};
  // The job uses this plain pointer because n is already null while reset runs the destructor.
  NodeContext* node = n.get();
  ASSERT_TRUE(n->TaskM().Do("long", 1s, [&, node] {
    entered = true;
    // The clock moves by only one second, so the hour cannot run out. The token passed is empty,
    // so it is the closing of the node that must end this wait.
    waitEnded = node->Clock().WaitFor(1h, {});
    (void)db::GetHighstBlock(*node->Stores().LevelDB);
    finished = true;
  }));
  // Advance runs the job on its own thread and stays inside it until the wait ends, so the test
  // thread is left free to destroy the node.
  std::thread advancing([&] { clock.Advance(1s); });
  while (!entered) std::this_thread::yield();
  n.reset();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(waitEnded.load());
  advancing.join();
  EXPECT_EQ(clock.ArmedTimers(), 0u);
  EXPECT_EQ(clock.Waiting(), 0u);
  finished = false;
  // Ten more seconds would bring the 1s job due again if its timer were still armed.
  clock.Advance(10s);
  EXPECT_FALSE(finished.load());
}

// Makes a payment whose hash is simply the given id, written through the reference that GetHash
// returns.
std::shared_ptr<mining::Tx_Pay> Pay(std::string id) {
  auto t = std::make_shared<mining::Tx_Pay>();
  t->GetHash() = std::move(id);
  return t;
}

TEST(NodeContext, OwnGatesAndCheckQueues) {
  auto env = std::make_shared<platform::leveldb::MemEnv>();
  auto a = NodeContext::Make({}, "/qa", env);
  auto b = NodeContext::Make({}, "/qb", env);
  ASSERT_TRUE(a && b);
  auto chainA = std::make_shared<mining::testing::FakeChain>();
  auto chainB = std::make_shared<mining::testing::FakeChain>();
  (*a)->SetServices(
      {.Area = nullptr, .Chain = chainA, .Cvm = nullptr, .Exec = nullptr, .History = nullptr});
  (*b)->SetServices(
      {.Area = nullptr, .Chain = chainB, .Cvm = nullptr, .Exec = nullptr, .History = nullptr});
  EXPECT_EQ((*a)->TxEnv().Chain, chainA.get());
  EXPECT_EQ((*a)->TxEnv().LevelDB, (*a)->Stores().LevelDB.get());

  ASSERT_TRUE((*a)->CheckTxQueue().Put(Pay("one")));
  ASSERT_TRUE((*a)->CheckSwapTxQueue().Put(Pay("swap")));
  while (chainA->Added() < 1) std::this_thread::yield();
  for (;;) {
    // The lock is taken anew on each turn, so the swap worker can get the mutex and add its entry
    // between two looks.
    std::lock_guard lock(chainA->mu);
    if (!chainA->swaps.empty()) break;
  }
  EXPECT_EQ(chainB->Added(), 0u);

  // An import in one node holds back only that node's checks.
  (*a)->TxCheckCond().BeginImport();
  // Node a's import is still open here, so a gate shared by both nodes would hold this check back.
  EXPECT_TRUE(mining::WaitCheck((*b)->TxCheckCond(), (*b)->TxEnv(), *Pay("free")));
  mining::broadcastAllowCheck((*a)->TxCheckCond());

  // Destroying a node with queued work stops its workers; the running checks end first.
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  // Set before b's first transaction is queued, so no worker reads it while it is being assigned.
  // It keeps the worker inside AddTx until release is set.
  chainB->onAdd = [&](const mining::TxRef&) {
    ++started;
    while (!release) std::this_thread::yield();
  };
  for (int i = 0; i < 200; i++) ASSERT_TRUE((*b)->CheckTxQueue().Put(Pay("q")));
  while (started < 1) std::this_thread::yield();
  // Set before the reset, because the destructor waits for running checks and these spin until
  // they see it.
  release = true;
  b->reset();
  // How many of the 200 ran before the stop varies, so the bound only says that none was added
  // beyond those queued.
  EXPECT_LT(chainB->Added(), 201u);
}

}  // namespace
}  // namespace wuzo_chain::node
