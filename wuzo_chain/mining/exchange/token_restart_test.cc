#include <gtest/gtest.h>

#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/mining/exchange/order_book_engine.h"
#include "wuzo_chain/mining/exchange/order_book_snapshot.h"
#include "wuzo_chain/mining/exchange/token_store.h"
#include "wuzo_chain/mining/exchange/transaction_token.h"
#include "wuzo_chain/mining/exchange/transaction_token_order.h"
#include "wuzo_chain/mining/sync/chain_snapshot.h"
#include "wuzo_chain/mining/testing/producer_node_testing.h"
#include "wuzo_chain/mining/testing/state_digest.h"
#include "wuzo_chain/mining/testing/token_users_testing.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"

namespace wuzo_chain::mining {
namespace {

namespace cfg = wuzo_chain::config;
using testing::ProducerNode;

std::shared_ptr<OrderBookEngine> Book(ProducerNode& n) {
  return std::dynamic_pointer_cast<OrderBookEngine>(n.node->State().oBook);
}

ChainSnapshotContext SnapContext(ProducerNode& n) {
  ChainSnapshotContext c;
  std::string coinbase(utils::Bytes2string(n.addr(1).Bytes()));
  c.Balance.Coinbase = [coinbase] { return std::optional<std::string>(coinbase); };
  return c;
}

std::string SnapshotKey(std::string_view name) {
  return std::string(cfg::DBKEY_snapshot) + std::string(name);
}

std::vector<std::string> SwapKeys(const std::vector<TxRef>& txs) {
  std::vector<std::string> keys;
  for (const auto& t : txs) {
    if (auto* s = dynamic_cast<TxTokenSwapOrder*>(t.get())) keys.push_back(s->BuildSwapTxKey());
  }
  return keys;
}

// The keys of every swap order the book holds, packed or not.
std::vector<std::string> CachedKeys(OrderBookEngine& book) {
  std::vector<std::string> keys;
  book.RangeTxCache([&](const std::string& key, const TxRef&, bool) {
    keys.push_back(key);
    return true;
  });
  return keys;
}

// What the exchange left of alice's and bob's funds and of the two orders.
struct Holdings {
  BigInt aliceToken, bobToken, aliceLocked, bobLocked;
  uint64_t aliceCoin = 0, bobCoin = 0;
  bool sellOpen = false, buyOpen = false;
  bool operator==(const Holdings&) const = default;
};

Holdings Read(ProducerNode& n, const std::string& token, const std::string& sell,
              const std::string& buy) {
  Holdings h;
  h.aliceToken = *ReadAmount(n.node->LevelTempDB(), TokenNotSpendBalanceKey(token, n.addr(2)));
  h.bobToken = *ReadAmount(n.node->LevelTempDB(), TokenNotSpendBalanceKey(token, n.addr(3)));
  h.aliceLocked = *ReadAmount(n.node->LevelDB(), TokenLockKey(token, n.addr(2)));
  h.bobLocked = *ReadAmount(n.node->LevelDB(), TokenLockKey("", n.addr(3)));
  h.aliceCoin = n.balance(2);
  h.bobCoin = n.balance(3);
  h.sellOpen = Book(n)->FindOrder(sell).has_value();
  h.buyOpen = Book(n)->FindOrder(buy).has_value();
  return h;
}

// A producer counts blocks with orders and saves its chain and order book at a snapshot; a
// node started again on its stores restores both and accepts the next block, which carries the
// swap orders of the last count, and a node that receives every block in turn while catching up
// accepts them too. All end with the same funds and state.
TEST(TokenRestart, ARestoredNodeAndACatchingUpNodeAcceptTheSwapOrders) {
  testing::TokenUsers u;
  std::shared_ptr<platform::leveldb::MemEnv> mem;
  std::vector<BlockHeadVORef> blocks;  // 2 and up, in order
  BlockHeadVORef block1;
  std::string token, sell, buy;
  std::vector<std::string> swapKeys;
  {
    ProducerNode a;
    a.chain().SyncBlockFinish.store(true);
    ASSERT_TRUE(a.startChain());
    block1 = a.block1;
    auto coins = u.Coins(2, a.addr(3), 1'000'000);
    auto pub = u.Publish(2, a.addr(2), 1000);
    token = pub->GetHash();
    auto s = u.Order(2, false, token, 100, 150, 1.5);
    auto b = u.Order(3, true, token, 100, 200, 2.0);
    sell = s->GetHash();
    buy = b->GetHash();
    // Bob's coins and the token are counted before the orders are checked against them.
    for (std::vector<TxRef> txs : std::vector<std::vector<TxRef>>{{coins}, {pub}, {}, {s, b}, {}}) {
      blocks.push_back(a.produce(txs));
      Error err = a.import(blocks.back());
      ASSERT_FALSE(err) << blocks.back()->BH->Height << " " << err.Text();
    }
    // The orders' block is counted and matched; the newest block waits for the next.
    ASSERT_EQ(a.chain().GetCurrentBlock(), blocks.back()->BH->Height - 1);
    SwapTxPack pack = Book(a)->SwapTxPackage();
    ASSERT_EQ(pack.Txs.size(), 1u);
    swapKeys = SwapKeys(pack.Txs);

    ChainSnapshot chainSnap(a.chain(), SnapContext(a));
    OrderBookSnapshot bookSnap(Book(a));
    auto chainBytes = chainSnap.SnapshotSerialize();
    ASSERT_TRUE(chainBytes) << chainBytes.error().Text();
    auto bookBytes = bookSnap.SnapshotSerialize();
    ASSERT_TRUE(bookBytes) << bookBytes.error().Text();
    std::vector<db::leveldb::KVPair> records = {
        {std::string(cfg::DBKEY_snapshot_height),
         utils::Uint64ToBytes(a.chain().GetCurrentBlock())},
        {SnapshotKey(chainSnap.SnapshotName()), *chainBytes},
        {SnapshotKey(bookSnap.SnapshotName()), *bookBytes}};
    ASSERT_TRUE(a.node->LevelTempDB().StoreSnapAndReset(records));
    blocks.push_back(a.produce(pack.Txs));
    mem = a.node->MemEnv();
  }

  ProducerNode b({.memEnv = mem});
  auto stored = [&](std::string_view name) {
    auto v = b.node->LevelTempDB().Get(SnapshotKey(name));
    EXPECT_TRUE(v && v->has_value());
    return v && v->has_value() ? **v : std::string();
  };
  ChainSnapshot chainSnap(b.chain(), SnapContext(b));
  ASSERT_FALSE(chainSnap.SnapshotDeSerialize(stored("snapshot_chain")));
  b.attach();
  ASSERT_FALSE(OrderBookSnapshot(Book(b)).SnapshotDeSerialize(stored("order_book")));
  EXPECT_EQ(CachedKeys(*Book(b)), swapKeys);
  EXPECT_EQ(SwapKeys(blocks.back()->Txs), swapKeys);
  // The block the full restore left out comes again, then the one with the swap order.
  for (size_t i = blocks.size() - 2; i < blocks.size(); i++) {
    Error err = b.import(blocks[i]);
    ASSERT_FALSE(err) << blocks[i]->BH->Height << " " << err.Text();
  }
  blocks.push_back(b.produce({}));
  ASSERT_FALSE(b.import(blocks.back()));
  ASSERT_EQ(b.chain().GetCurrentBlock(), blocks.back()->BH->Height - 1);

  ProducerNode c;
  c.chain().SyncBlockFinish.store(false);
  ASSERT_TRUE(c.startChain(block1));
  for (const auto& blk : blocks) {
    // Its own matching, made while it is behind, is the block's.
    if (blk == blocks[blocks.size() - 2]) {
      EXPECT_EQ(CachedKeys(*Book(c)), swapKeys);
    }
    Error err = c.import(blk);
    ASSERT_FALSE(err) << blk->BH->Height << " " << err.Text();
  }
  ASSERT_EQ(c.chain().GetCurrentBlock(), b.chain().GetCurrentBlock());

  Holdings want;
  want.aliceToken = BigInt(900);
  want.bobToken = BigInt(100);
  want.aliceCoin = 1'000'000'000'000 - 1'000'000 - 3 * 1000 + 150;  // three gas fees
  want.bobCoin = 1'000'000 - 1000 - 150;  // the buy's gas and the price paid
  EXPECT_EQ(Read(b, token, sell, buy), want);
  EXPECT_EQ(Read(c, token, sell, buy), want);
  EXPECT_EQ(testing::StateDigest(b.node->LevelTempDB()),
            testing::StateDigest(c.node->LevelTempDB()));
}

}  // namespace
}  // namespace wuzo_chain::mining
