/*
 * Starts nodes on the in-memory stores of an earlier node and checks what ChainStart makes of
 * them. A first node grows blocks, saves a snapshot through the registered hook and goes out of
 * scope; a second opens the same MemEnv, with the stored data sometimes damaged in between. The
 * tests then compare height, hash and digest with values recorded from the first node. An Error is
 * true when it holds a failure, so ASSERT_FALSE and EXPECT_FALSE around such calls demand success.
 */
#include "wuzo_chain/mining/sync/chain_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>

#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/accounting/balance.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/testing/sync_testing.h"
#include "wuzo_chain/protos/snapshotchain.rec.h"

namespace wuzo_chain::mining {
namespace {

namespace cfg = wuzo_chain::config;
using synctest::ManualClock;
using synctest::Node;
using synctest::Peers;

// The coinbase callback owns a copy of the address bytes, but Clock points into the node's
// fixture, so that clock has to outlive the context's users.
ChainSnapshotContext SnapContext(Node& n) {
  ChainSnapshotContext c;
  c.Balance.Tasks = n.node->Context().SpawnStarter();
  std::string cb(utils::Bytes2string(n.node->Keystore().Addr(1).Bytes()));
  c.Balance.Coinbase = [cb] { return std::optional<std::string>(cb); };
  c.Clock = &n.clock;
  return c;
}

// Holds what must survive the first node: the clock and stores the second node continues on, and
// the values its restored chain is compared with.
struct Started {
  ManualClock clock;
  std::shared_ptr<platform::leveldb::MemEnv> mem;
  uint64_t height = 0;
  std::string hash, digest;
  std::string top;  // the newest block, placed but not counted
};

// A node that counted 20 blocks and saved a snapshot under the given variant, then stopped.
void SaveAndStop(Started& s, bool light) {
  Node a(s.clock);
  a.MakeGenesis();
  // Genesis has height 1, so 21 more blocks reach height 22. The newest block is placed but not
  // counted, which leaves the counted height at 21.
  s.top = a.Grow(21).back()->BH->Hash;
  Peers none;
  auto sync = synctest::MakeSync(a, none);
  ChainStart start(*sync, a.node->Context().Snapshots(), a.node->LevelTempDB(), SnapContext(a),
                   {.light = light});
  ASSERT_FALSE(start.Register());
  ASSERT_TRUE(a.core->saveSnapshot && a.core->snapshotHeight);
  s.height = a.chain().GetCurrentBlock();
  ASSERT_EQ(s.height, 21u);
  ASSERT_FALSE(a.core->saveSnapshot(s.height));
  ASSERT_EQ(a.core->snapshotHeight(), s.height);
  s.hash = a.chain().GetCurrentBlockHash();
  s.digest = a.Digest();
  // Sharing the environment keeps the stored data alive after node a is destroyed at the end of
  // this function.
  s.mem = a.node->MemEnv();
}

TEST(ChainStart, TheSnapshotIsRestoredBeforeAnyDriverAsks) {
  // This is the full variant's entry, the one the damage functions overwrite; the light variant is
  // stored under a name of its own.
  const std::string key = std::string(cfg::DBKEY_snapshot) + "snapshot_chain";
  using Damage = std::function<void(Node&, const Started&)>;
  // savedLight and startLight differ in just one row, where the start looks under a key that was
  // never written. That counts as nothing stored, so the chain begins at height 0.
  struct Case {
    const char* name;
    bool savedLight, startLight;
    Damage damage;
    bool restored;
  };
  const Case cases[] = {
      {"full", false, false, nullptr, true},
      {"light", true, true, nullptr, true},
      {"the other variant's key", false, true, nullptr, false},
      {"bytes that do not decode", false, false,
       [&](Node& b, const Started&) {
         ASSERT_FALSE(b.node->LevelTempDB().Set(key, "\xff\xff not a record"));
       },
       false},
      // Each row below was restored before, and every later block then refused.
      {"the snapshot's two newest blocks not stored", false, false,
       [](Node& b, const Started& s) {
         // These are the heads at heights 21 and 22: the snapshot's current block and the one its
         // schedule holds above it.
         const std::string keys[] = {std::string(cfg::DBKEY_BlockHead) + s.hash,
                                     std::string(cfg::DBKEY_BlockHead) + s.top};
         ASSERT_TRUE(b.main().Del(keys));
         ASSERT_FALSE(b.Stored(s.hash) || b.Stored(s.top));
       },
       false},
      {"a bit of the head's hash flipped", false, false,
       [&](Node& b, const Started&) {
         auto stored = b.node->LevelTempDB().Get(key);
         ASSERT_TRUE(stored && *stored);
         protos::SnapshotChain rec;
         ASSERT_FALSE(rec.Unmarshal(**stored));
         std::string h = rec.GetCurrentBlockHash();
         ASSERT_FALSE(h.empty());
         // The changed record still decodes and keeps its height, so the refusal has to come from
         // looking up the head's hash in the store.
         h[0] ^= 1;
         rec.CurrentBlockHash = h;
         ASSERT_FALSE(b.node->LevelTempDB().Set(key, *rec.Marshal()));
       },
       false},
      // Before, every later save was skipped for good.
      {"a stored height of 2^40", false, false,
       [](Node& b, const Started&) {
         // Only the height entry is damaged and the snapshot itself stays good, so this row still
         // expects a restore. Restore compares 2^40 with 21 and brings the height back to 21.
         ASSERT_FALSE(b.node->LevelTempDB().Set(cfg::DBKEY_snapshot_height,
                                                utils::Uint64ToBytes(uint64_t{1} << 40)));
       },
       true},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Started s;
    SaveAndStop(s, cs.savedLight);
    Node b(s.clock, s.mem);
    if (cs.damage) {
      cs.damage(b, s);
      // A failed ASSERT inside a damage function returns only from that function, so the loop has
      // to check for it here.
      if (::testing::Test::HasFatalFailure()) return;
    }
    Peers peers;
    peers.Add("peer", nullptr);
    // The value -1 means no height question was asked yet. It keeps that case apart from a
    // question asked on a chain at height 0, which is what a refused snapshot must give.
    std::atomic<int64_t> seen{-1};
    peers.OnAsk([&](uint64_t msgid) {
      // Only the first question is recorded: it shows the chain's height at the moment the first
      // download began to ask, before later work could move it.
      if (msgid == cfg::MSGID_heightBlock && seen.load() < 0) {
        seen = static_cast<int64_t>(b.chain().GetCurrentBlock());
      }
    });
    auto sync = synctest::MakeSync(b, peers);
    ChainStart start(*sync, b.node->Context().Snapshots(), b.node->LevelTempDB(), SnapContext(b),
                     {.light = cs.startLight});
    EXPECT_EQ(start.ManagerName(), cs.startLight ? "light_snapshot_chain" : "snapshot_chain");
    ASSERT_FALSE(start.Register());
    {
      // The inner block ends the scope before start, sync and b, which the task running in it
      // uses.
      platform::clock::Scope scope(s.clock, s.clock);
      ASSERT_TRUE(start.Start(scope));
      s.clock.Settle();
      // The first download ran on the restored chain and nobody was higher.
      EXPECT_EQ(seen.load(), cs.restored ? int64_t(s.height) : 0);
      // The first download succeeds in the refused rows too, since a failed restore is only logged
      // and does not stop the start.
      EXPECT_FALSE(start.FirstDownloadResult());
      if (cs.restored) {
        EXPECT_EQ(b.chain().GetCurrentBlockHash(), s.hash);
        EXPECT_EQ(b.Digest(), s.digest);
        EXPECT_EQ(b.node->Context().Snapshots().SnapshotStartHeight.load(), s.height);
        EXPECT_EQ(b.node->Context().Snapshots().Height(), s.height);
      }
      // A restore clears it; the schedule's compensation after the first download sets it.
      EXPECT_TRUE(b.chain().SyncBlockFinish.load());
      // The periodic loop is running.
      NoticeLoadBlockForDB(*sync);
      s.clock.Advance(std::chrono::seconds(1));
      // One question comes from the first download and the second from the loop, once the clock
      // has moved on by a second.
      EXPECT_EQ(peers.Asked(cfg::MSGID_heightBlock), 2);
    }
  }
}

// Blocks newer than the snapshot must give the same state when replayed on a restored chain as
// they gave when first counted. The first node therefore records its state after each of them.
TEST(ChainStart, BlocksStoredAfterTheSnapshotAreCountedIntoTheRestoredState) {
  ManualClock clock;
  std::shared_ptr<platform::leveldb::MemEnv> mem;
  struct Seen {
    std::string hash, digest;
    uint64_t counted, produced;
  };
  // Four more blocks fill the entries for counted heights 22 to 25, above the snapshot at 21.
  std::map<uint64_t, Seen> seen;  // by counted height
  uint64_t snapshot = 0;
  std::string witness;
  {
    Node a(clock);
    witness = a.node->Keystore().Addr(1).B58String();
    a.MakeGenesis();
    a.Grow(21);
    Peers none;
    auto sync = synctest::MakeSync(a, none);
    ChainStart start(*sync, a.node->Context().Snapshots(), a.node->LevelTempDB(), SnapContext(a));
    ASSERT_FALSE(start.Register());
    snapshot = a.chain().GetCurrentBlock();
    ASSERT_FALSE(a.core->saveSnapshot(snapshot));
    // Stored and counted, but not in the snapshot.
    for (int i = 0; i < 4; ++i) {
      a.Grow(1);
      BalanceManager& bm = *a.chain().Balance;
      seen[a.chain().GetCurrentBlock()] = {a.chain().GetCurrentBlockHash(), a.Digest(),
                                           bm.countTotal.load(), GetAddBlockNum(bm, witness).first};
    }
    mem = a.node->MemEnv();
  }
  Node b(clock, mem);
  Peers none;
  auto sync = synctest::MakeSync(b, none);
  ChainStart start(*sync, b.node->Context().Snapshots(), b.node->LevelTempDB(), SnapContext(b));
  ASSERT_FALSE(start.Register());
  {
    platform::clock::Scope scope(clock, clock);
    ASSERT_TRUE(start.Start(scope));
    clock.Settle();
    EXPECT_FALSE(start.FirstDownloadResult());
  }
  // The first download replayed stored blocks after the snapshot into the restored manager.
  const uint64_t h = b.chain().GetCurrentBlock();
  // At least two blocks must be replayed, so 22 is not enough. Any height from 23 to 25 is
  // accepted and compared with the entry recorded at that same height.
  EXPECT_GT(h, snapshot + 1);
  ASSERT_TRUE(seen.contains(h)) << h;
  EXPECT_EQ(b.chain().GetCurrentBlockHash(), seen[h].hash);
  EXPECT_EQ(b.Digest(), seen[h].digest);
  EXPECT_EQ(b.chain().Balance->countTotal.load(), seen[h].counted);
  EXPECT_EQ(GetAddBlockNum(*b.chain().Balance, witness).first, seen[h].produced);
}

// A damaged link makes stored blocks form a loop: 22 leads to 23, and 23 leads back to 22. The
// replay above the snapshot at 21 must end all the same.
TEST(ChainStart, AReplayStopsWhereANextHashPointsBack) {
  ManualClock clock;
  std::shared_ptr<platform::leveldb::MemEnv> mem;
  uint64_t snapshot = 0;
  std::string loopStart, damaged;
  {
    Node a(clock);
    a.MakeGenesis();
    // The newest block is not counted yet.
    loopStart = a.Grow(21).back()->BH->Hash;
    Peers none;
    auto sync = synctest::MakeSync(a, none);
    ChainStart start(*sync, a.node->Context().Snapshots(), a.node->LevelTempDB(), SnapContext(a));
    ASSERT_FALSE(start.Register());
    snapshot = a.chain().GetCurrentBlock();
    ASSERT_FALSE(a.core->saveSnapshot(snapshot));
    // A head gets its next hash once the block after that is counted: the first of these is
    // the newest head with one.
    damaged = a.Grow(3).front()->BH->Hash;
    mem = a.node->MemEnv();
  }
  Node b(clock, mem);
  // That head's next hash now names the first block the replay takes.
  BlockHeadRef head = b.Head(damaged);
  ASSERT_TRUE(head);
  // Checks that block 23 really had a link, here to block 24, so that the write below replaces a
  // live one.
  ASSERT_FALSE(head->Nextblockhash.empty());
  head->Nextblockhash = loopStart;
  auto bytes = head->Proto();
  ASSERT_TRUE(bytes);
  // The head goes back under its old hash as key, so a lookup of block 23 finds the changed link.
  ASSERT_FALSE(b.main().Set(std::string(cfg::DBKEY_BlockHead) + damaged, *bytes));
  Peers none;
  auto sync = synctest::MakeSync(b, none);
  ChainStart start(*sync, b.node->Context().Snapshots(), b.node->LevelTempDB(), SnapContext(b));
  ASSERT_FALSE(start.Register());
  {
    platform::clock::Scope scope(clock, clock);
    ASSERT_TRUE(start.Start(scope));
    // Before, the replay imported the two blocks round and round and this never returned.
    clock.Settle();
    EXPECT_FALSE(start.FirstDownloadResult());
  }
  // The replay took the two blocks once; the second waits uncounted.
  EXPECT_EQ(b.chain().GetCurrentBlock(), snapshot + 1);
}

// This test never calls saveSnapshot itself, so a stored snapshot proves that importing blocks
// called the hook.
TEST(ChainStart, TheImportSavesSnapshotsThroughTheRegistry) {
  ManualClock clock;
  Node a(clock);
  // Both flags are set before any block arrives, and Register runs before Grow because it installs
  // the hook that the import uses.
  a.node->Context().Settings().DisableSnapshot.store(false);
  a.chain().SyncBlockFinish.store(true);
  a.MakeGenesis();
  Peers none;
  auto sync = synctest::MakeSync(a, none);
  ChainStart start(*sync, a.node->Context().Snapshots(), a.node->LevelTempDB(), SnapContext(a));
  ASSERT_FALSE(start.Register());
  a.Grow(4);
  auto& registry = a.node->Context().Snapshots();
  EXPECT_GT(registry.Height(), 0u);
  auto stored = a.node->LevelTempDB().Find(std::string(cfg::DBKEY_snapshot) + "snapshot_chain");
  ASSERT_TRUE(stored && *stored && **stored);
  EXPECT_FALSE((**stored)->empty());
}

}  // namespace
}  // namespace wuzo_chain::mining
