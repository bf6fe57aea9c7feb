/*
 * Runs the block download between two nodes sharing a manual clock, one serving its chain as a
 * peer and the other starting from the same genesis block. The download tests build TwoNodes,
 * collect the peer heights, call SyncBlockHead and compare the tip, the state digest and the
 * number of requests per message id. A hook on the peers swaps in wrong answers, and two tests
 * call SaveBlockHead directly to check what it stores. An Error converts to true on failure, so
 * EXPECT_FALSE around a call means that it succeeded.
 */
#include "wuzo_chain/mining/sync/sync_block_more.h"

#include <gtest/gtest.h>

#include <atomic>

#include "utils/bytes.h"
#include "wuzo_chain/config/config.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/counting.h"
#include "wuzo_chain/mining/block/import.h"
#include "wuzo_chain/mining/testing/sync_testing.h"
#include "wuzo_chain/protos/blockheadandtxs.rec.h"
#include "wuzo_chain/protos/blockheadandtxs_repeated.rec.h"

namespace wuzo_chain::mining {
namespace {

namespace cfg = wuzo_chain::config;
using synctest::ManualClock;
using synctest::Node;
using synctest::Peers;

// A peer with a chain of 250 blocks (or as many as given) and a node that has only the genesis
// block.
struct TwoNodes {
  // The genesis block counts towards length, so 250 means one block plus 249 grown ones. Node b
  // imports only the genesis block and has a as its single peer.
  explicit TwoNodes(int length = 250) : a(clock), b(clock) {
    auto g1 = a.MakeGenesis();
    blocks.push_back(g1);
    EXPECT_FALSE(b.ImportGenesis(g1));
    auto grown = a.Grow(length - 1);
    blocks.insert(blocks.end(), grown.begin(), grown.end());
    peers.Add("peer-a", a.core.get());
    sync = synctest::MakeSync(b, peers);
  }
  // The download may lower entries of this table, so each run takes a fresh one.
  PeerBlockInfoDESC Heights() {
    return FindRemoteCurrentHeightWithTimeout(sync->net, std::chrono::seconds(20)).peers;
  }

  // Members are built in this order and destroyed in reverse: the clock must exist before the
  // nodes that take it and outlive them.
  ManualClock clock;
  Node a, b;
  std::vector<BlockHeadVORef> blocks;  // blocks[i] has height i + 1
  Peers peers;
  // Last, so that it goes before the node and peers it refers to.
  std::unique_ptr<SyncNode> sync;
};

TEST(Download, CatchesUpInBatchesOfAHundredToTheSameState) {
  TwoNodes t;
  // The newest block stays uncounted until another follows, so a chain of 250 blocks stands at
  // 249.
  ASSERT_EQ(t.a.chain().GetCurrentBlock(), 249u);
  auto peers = t.Heights();
  ASSERT_FALSE(SyncBlockHead(*t.sync, peers));
  // Blocks 2 to 101, 102 to 201 and 202 to 250, the last ending at the peer's tip.
  EXPECT_EQ(t.peers.Asked(cfg::MSGID_getBlockHeadVOMore), 3);
  // The single request is for the start block, here the genesis block.
  EXPECT_EQ(t.peers.Asked(cfg::MSGID_getBlockHeadVO), 1);
  EXPECT_EQ(t.b.chain().GetCurrentBlock(), 249u);
  EXPECT_EQ(t.b.chain().GetCurrentBlockHash(), t.a.chain().GetCurrentBlockHash());
  EXPECT_EQ(t.b.Digest(), t.a.Digest());
  // Index 249 is height 250: the uncounted tip is stored too.
  EXPECT_TRUE(t.b.Stored(t.blocks[249]->BH->Hash));
  EXPECT_GE(t.b.chain().HighestBlock.load(), 250u);
  EXPECT_TRUE(t.b.chain().SyncBlockFinish.load());
}

TEST(Download, ABlockImportedAlreadyIsPassedOver) {
  TwoNodes t(150);
  // Blocks 2 to 60 arrive before the download; 60 stays uncounted, so the first batch begins
  // with a block the node has placed.
  for (int i = 1; i < 60; ++i) ASSERT_FALSE(t.b.Import(t.blocks[i]));
  ASSERT_EQ(t.b.chain().GetCurrentBlock(), 59u);
  auto peers = t.Heights();
  ASSERT_FALSE(SyncBlockHead(*t.sync, peers));
  // The walk starts at 59, and a run of 100 from 60 would reach 159, so one request covers the tip
  // at 150.
  EXPECT_EQ(t.peers.Asked(cfg::MSGID_getBlockHeadVOMore), 1);
  EXPECT_EQ(t.b.chain().GetCurrentBlock(), 149u);
  EXPECT_EQ(t.b.Digest(), t.a.Digest());
}

TEST(Download, ACustomOrderEntryImportsItsBlocksFetchingWhatTheStoreLacks) {
  TwoNodes t(130);
  // At block 101, the last of the first batch, blocks 101 and 102 are loaded in that order;
  // 102 is in no stored batch yet, so a neighbour gives it.
  const std::string key = utils::Hex(t.blocks[100]->BH->Hash);
  cfg::BlockHashsMap[key] = {t.blocks[100]->BH->Hash, t.blocks[101]->BH->Hash};
  auto peers = t.Heights();
  Error err = SyncBlockHead(*t.sync, peers);
  // The map is shared by the whole process, so the entry goes before the ASSERT, which could leave
  // the test early and keep it for later tests.
  cfg::BlockHashsMap.erase(key);
  ASSERT_FALSE(err) << err.Text();
  // One request for the start block and one for block 102, which lies just past the run 2 to 101.
  EXPECT_EQ(t.peers.Asked(cfg::MSGID_getBlockHeadVO), 2);
  // The second run brings the rest, up to 130.
  EXPECT_EQ(t.peers.Asked(cfg::MSGID_getBlockHeadVOMore), 2);
  EXPECT_EQ(t.b.chain().GetCurrentBlock(), 129u);
  EXPECT_EQ(t.b.Digest(), t.a.Digest());
}

TEST(Download, AboveTheMemoryLimitEachBatchPausesTenMilliseconds) {
  TwoNodes t(130);
  // 1 MiB: any process holds more.
  t.b.node->Context().Settings().MinFreeMemory.store(1);
  std::atomic<bool> done{false};
  {
    platform::clock::Scope scope(t.clock, t.clock);
    // The download needs a task of its own: its pauses end only when this thread advances the
    // clock.
    scope.Start([&](std::stop_token) {
      auto peers = t.Heights();
      EXPECT_FALSE(SyncBlockHead(*t.sync, peers));
      done = true;
    });
    t.clock.Settle();
    // Two batches, each held back 10 ms before its import.
    for (int batch = 1; batch <= 2; ++batch) {
      EXPECT_FALSE(done.load()) << batch;
      // The pause comes after the reply, so the request is already counted while its blocks still
      // wait to be imported.
      EXPECT_EQ(t.peers.Asked(cfg::MSGID_getBlockHeadVOMore), batch);
      // The first advance lets the first batch import and the second request go out; the second
      // advance lets the download finish.
      t.clock.Advance(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(done.load());
  }
  EXPECT_EQ(t.b.chain().GetCurrentBlock(), 129u);
}

// No genesis block was imported, so the schedule has no counted block and SyncBlockHead returns
// before it asks a peer.
TEST(Download, WithoutABlockGroupNothingIsAsked) {
  ManualClock clock;
  Node b(clock);
  Peers peers;
  auto sync = synctest::MakeSync(b, peers);
  PeerBlockInfoDESC none;
  EXPECT_EQ(SyncBlockHead(*sync, none), ErrSyncNoBlockGroup);
  EXPECT_EQ(peers.Asked(cfg::MSGID_getBlockHeadVO), 0);
  EXPECT_FALSE(b.chain().SyncBlockFinish.load());
}

TEST(Download, SaveBlockHeadTellsWhetherThePredecessorIsStored) {
  TwoNodes t(6);
  // Block 5 without 2 to 4.
  BlockHeadVO orphan = *t.blocks[4];
  // Copying the block shares its head, so the head is copied as well; otherwise the change to
  // Nextblockhash below would reach t.blocks.
  orphan.BH = std::make_shared<BlockHead>(*t.blocks[4]->BH);
  auto first = SaveBlockHead(t.b.node->Env(), t.b.node->State(), orphan);
  ASSERT_TRUE(first) << first.error().Text();
  // False is no failure: block 4 is missing, yet block 5 is stored.
  EXPECT_FALSE(*first);
  EXPECT_TRUE(t.b.Stored(orphan.BH->Hash));
  // Stored once: other bytes under the same hash are not written.
  orphan.BH->Nextblockhash = "elsewhere";
  auto again = SaveBlockHead(t.b.node->Env(), t.b.node->State(), orphan);
  ASSERT_TRUE(again);
  // The second save succeeded, but the record is still the first one.
  EXPECT_EQ(t.b.Head(orphan.BH->Hash)->Nextblockhash, "");

  // Block 2 follows the genesis block, which b has stored, so this time the answer is true.
  BlockHeadVO second = *t.blocks[1];
  second.BH = std::make_shared<BlockHead>(*t.blocks[1]->BH);
  auto linked = SaveBlockHead(t.b.node->Env(), t.b.node->State(), second);
  ASSERT_TRUE(linked);
  EXPECT_TRUE(*linked);
}

// Each of a block's transactions is stored once: one the block names twice, or one already
// stored, keeps the bytes stored first and gets no second not-imported marker.
TEST(Download, SaveBlockHeadStoresEachTransactionOnce) {
  TwoNodes t(3);
  BlockHeadVO vo = *t.blocks[1];
  vo.BH = std::make_shared<BlockHead>(*t.blocks[1]->BH);
  ASSERT_FALSE(vo.Txs.empty());
  TxRef tx = vo.Txs[0];
  // The block now names the same transaction twice, and the save must cope with the second
  // mention.
  vo.Txs.push_back(tx);
  auto& main = *t.b.node->Env().LevelDB;
  const std::string key = std::string(cfg::DBKEY_Block_tx) + tx->GetHash();
  const std::string marker = std::string(cfg::DB_PRE_Tx_Not_Import) + tx->GetHash();
  auto saved = SaveBlockHead(t.b.node->Env(), t.b.node->State(), vo);
  ASSERT_TRUE(saved) << saved.error().Text();
  auto bytes = main.Get(key);
  ASSERT_TRUE(bytes && *bytes);
  EXPECT_EQ(**bytes, *tx->Proto());
  EXPECT_TRUE(*main.Has(marker));

  // The record is replaced by recognisable bytes and the marker removed, so that a second save
  // writing either of them would show.
  std::vector<db::leveldb::KVPair> first = {{key, "stored first"}};
  ASSERT_TRUE(main.SaveAndCommit(first).ok());
  std::vector<std::string> markers = {marker};
  ASSERT_TRUE(main.Del(markers).has_value());
  ASSERT_TRUE(SaveBlockHead(t.b.node->Env(), t.b.node->State(), vo));
  EXPECT_EQ(**main.Get(key), "stored first");
  EXPECT_FALSE(*main.Has(marker));
}

// Serialised bundles of blocks[from..to).
std::string Batch(const std::vector<BlockHeadVORef>& blocks, size_t from, size_t to) {
  // The range is half open and an index is one below its height: from 1 to 20 gives heights 2 to
  // 20.
  protos::RepeatedBlockHeadAndTxs r;
  for (size_t i = from; i < to; ++i) {
    protos::BlockHeadAndTxs rec;
    // Encoding and decoding a block turns it into the record type the repeated message holds.
    EXPECT_FALSE(rec.Unmarshal(*blocks[i]->Proto()));
    r.Bhat.push_back(std::move(rec));
  }
  return *r.Marshal();
}

// Each case gives one message id a fixed wrong answer and leaves the others to the real peer. A
// fresh pair of nodes per case keeps the effects of one from reaching the next.
TEST(Download, APeerAnsweringOtherBlocksChangesNothing) {
  using Answer = std::optional<Result<std::optional<std::string>>>;
  struct Case {
    const char* name;
    uint64_t msgid;
    std::function<std::string(TwoNodes&)> answer;
    bool takesFirst = false;  // the leading block is the one asked for
  };
  std::vector<Case> cases = {
      {"the start block under another hash", cfg::MSGID_getBlockHeadVO,
       [](TwoNodes& t) { return *t.blocks[7]->Proto(); }},
      {"a batch beginning at another block", cfg::MSGID_getBlockHeadVOMore,
       [](TwoNodes& t) { return Batch(t.blocks, 5, 20); }},
      {"a batch that skips a block", cfg::MSGID_getBlockHeadVOMore,
       [](TwoNodes& t) {
         protos::RepeatedBlockHeadAndTxs r;
         EXPECT_FALSE(r.Unmarshal(Batch(t.blocks, 1, 20)));
         // Removing the second entry leaves heights 2, 4, 5 and on, so the gap comes right after
         // the block asked for.
         r.Bhat.erase(r.Bhat.begin() + 1);
         return *r.Marshal();
       },
       true},
      {"a transaction under another id", cfg::MSGID_getBlockHeadVOMore,
       [](TwoNodes& t) {
         protos::RepeatedBlockHeadAndTxs r;
         EXPECT_FALSE(r.Unmarshal(Batch(t.blocks, 1, 20)));
         protos::BlockHeadAndTxs other;
         EXPECT_FALSE(other.Unmarshal(*t.blocks[30]->Proto()));
         // Block 2 keeps its head, but its last transaction is now the last one of block 31.
         r.Bhat[0].TxBs.back() = other.TxBs.back();
         return *r.Marshal();
       }},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    TwoNodes t(40);
    const std::string bad = cs.answer(t);
    t.peers.SetHook([&](uint64_t msgid, const std::string&) -> Answer {
      // An empty answer means the hook does not step in.
      if (msgid != cs.msgid) return std::nullopt;
      return std::optional<std::string>(bad);
    });
    // Blocks and digest are taken before the download, so that a refused answer can be shown to
    // leave both unchanged.
    auto before = t.b.Blocks();
    const std::string digest = t.b.Digest();
    auto peers = t.Heights();
    Error err = SyncBlockHead(*t.sync, peers);
    EXPECT_EQ(t.b.chain().GetCurrentBlock(), 0u);
    EXPECT_EQ(t.b.Digest(), digest);
    if (cs.takesFirst) {
      // Block 2 is taken; nothing after the gap is.
      EXPECT_TRUE(t.b.Stored(t.blocks[1]->BH->Hash));
      EXPECT_FALSE(t.b.Stored(t.blocks[3]->BH->Hash));
    } else {
      EXPECT_TRUE(err);
      EXPECT_EQ(t.b.Blocks(), before);
      EXPECT_FALSE(t.b.chain().SyncBlockFinish.load());
    }
  }
}

}  // namespace
}  // namespace wuzo_chain::mining
