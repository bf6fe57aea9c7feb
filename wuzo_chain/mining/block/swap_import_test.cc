// Blocks that carry swap orders: a chain carries each match once, and many fills go over as many
// blocks as their size needs.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/exchange/order_book_engine.h"
#include "wuzo_chain/mining/exchange/token_store.h"
#include "wuzo_chain/mining/exchange/transaction_token_order.h"
#include "wuzo_chain/mining/testing/producer_node_testing.h"
#include "wuzo_chain/mining/testing/token_users_testing.h"

namespace wuzo_chain::mining {
namespace {

using testing::ProducerNode;

OrderBookEngine& SwapBook(ProducerNode& n) {
  return *std::dynamic_pointer_cast<OrderBookEngine>(n.node->State().oBook);
}

std::string SwapErr(const Error& e) { return e ? e.Text() : std::string(); }

// One producer node where alice (seed 2) holds a token and bob (seed 3) coins.
struct Exchange {
  ProducerNode n;
  testing::TokenUsers u;
  std::string token;

  Exchange() {
    n.chain().SyncBlockFinish.store(true);
    EXPECT_TRUE(n.startChain());
  }
  // Imports a block of txs; the block before is counted by it.
  Error Block(std::vector<TxRef> txs) {
    auto b = n.produce(std::move(txs));
    if (!b) return Error::New("no block");
    return n.import(b);
  }
  void Start(uint64_t supply) {
    auto coins = u.Coins(2, n.addr(3), 1'000'000);
    auto pub = u.Publish(2, n.addr(2), supply);
    token = pub->GetHash();
    for (std::vector<TxRef> txs : std::vector<std::vector<TxRef>>{{coins}, {pub}, {}}) {
      ASSERT_EQ(SwapErr(Block(std::move(txs))), "");
    }
  }
  // The swap orders a producer of the next block would pack, as production asks for them.
  std::vector<TxRef> Pack(const std::unordered_set<std::string>& carried) {
    SwapRoom room{carried, n.chain().GetCurrentBlock() + 2, config::Block_size_max, 10'000'000'000};
    return SwapBook(n).SwapTxPackage(room).Txs;
  }
  std::string Tokens(uint8_t seed) {
    return ReadAmount(n.node->LevelTempDB(), TokenNotSpendBalanceKey(token, n.addr(seed)))
        ->Text(10);
  }
};

// A copy of the cached swap order for the same match, signed by the same witness at another
// lock height: another hash, the same swap key.
TxRef OtherCopy(const TxRef& swap) {
  auto copy = std::make_shared<TxTokenSwapOrder>(dynamic_cast<TxTokenSwapOrder&>(*swap));
  copy->Base().LockHeight++;
  EXPECT_TRUE(testing::SignTx(*copy, testing::KeyFromSeed(1)));
  return copy;
}

// The match of alice's sell and bob's buy: twice in one block, or again in the block after the
// uncounted one carrying it, the block is refused; once, it is counted.
TEST(ImportSwap, AMatchIsCarriedOnceAlongAChain) {
  Exchange x;
  x.Start(1000);
  if (HasFatalFailure()) return;
  auto sell = x.u.Order(2, false, x.token, 10, 10, 1.0);
  auto buy = x.u.Order(3, true, x.token, 10, 10, 1.0);
  ASSERT_EQ(SwapErr(x.Block({sell, buy})), "");
  ASSERT_EQ(SwapErr(x.Block({})), "");  // counts the orders; the pass makes the match
  std::vector<TxRef> swaps = x.Pack({});
  ASSERT_EQ(swaps.size(), 1u);
  TxRef copy = OtherCopy(swaps[0]);
  ASSERT_NE(copy->GetHash(), swaps[0]->GetHash());
  EXPECT_EQ(SwapErr(SwapBook(x.n).CheckSwap({copy})), "");

  EXPECT_NE(SwapErr(x.Block({swaps[0], copy})).find("swap tx repeated"), std::string::npos);
  ASSERT_EQ(SwapErr(x.Block({swaps[0]})), "");
  // A producer leaves it out; a block that carries it again is refused.
  EXPECT_TRUE(x.Pack({dynamic_cast<TxTokenSwapOrder&>(*swaps[0]).BuildSwapTxKey()}).empty());
  EXPECT_NE(SwapErr(x.Block({copy})).find("swap tx repeated"), std::string::npos);
  ASSERT_EQ(SwapErr(x.Block({})), "");
  EXPECT_EQ(x.Tokens(3), "10");
  EXPECT_FALSE(SwapBook(x.n).FindOrder(sell->GetHash()));
  EXPECT_FALSE(SwapBook(x.n).FindOrder(buy->GetHash()));
  EXPECT_TRUE(x.Pack({}).empty());
}

// 10,000 sells of 1 at 1.0 and one buy of 10,000: the pass makes 10,000 swap orders, more than
// one block can hold. Packed as a producer packs them, they go over two blocks, each imported,
// and every fill is counted. Before, all went into one block, which every importer refused.
TEST(ImportSwap, TenThousandFillsGoOverSeveralBlocks) {
  constexpr uint64_t kFills = 10'000;
  Exchange x;
  x.Start(kFills);
  if (HasFatalFailure()) return;
  std::vector<std::string> ids;
  std::vector<TxRef> orders;
  auto flush = [&] {
    ASSERT_EQ(SwapErr(x.Block(std::move(orders))), "");
    orders.clear();
  };
  for (uint64_t i = 0; i < kFills; ++i) {
    orders.push_back(x.u.Order(2, false, x.token, 1, 1, 1.0));
    ids.push_back(orders.back()->GetHash());
    if (orders.size() == 2500) flush();
    if (HasFatalFailure()) return;
  }
  auto buy = x.u.Order(3, true, x.token, kFills, kFills, 1.0);
  ids.push_back(buy->GetHash());
  orders.push_back(buy);
  flush();
  if (HasFatalFailure()) return;
  ASSERT_EQ(SwapErr(x.Block({})), "");  // counts the buy; the pass makes the fills

  std::vector<size_t> sizes;
  std::unordered_set<std::string> carried;  // by the uncounted block
  for (int b = 0; b < 5; ++b) {
    std::vector<TxRef> swaps = x.Pack(carried);
    if (swaps.empty()) break;
    sizes.push_back(swaps.size());
    carried.clear();
    for (const TxRef& t : swaps) {
      carried.insert(dynamic_cast<TxTokenSwapOrder&>(*t).BuildSwapTxKey());
    }
    ASSERT_EQ(SwapErr(x.Block(std::move(swaps))), "") << b;
  }
  ASSERT_EQ(SwapErr(x.Block({})), "");
  ASSERT_GE(sizes.size(), 2u);
  size_t all = 0;
  std::string split;
  for (size_t n : sizes) {
    all += n;
    split += (split.empty() ? "" : " + ") + std::to_string(n);
  }
  RecordProperty("fills_per_block", split);
  EXPECT_EQ(all, kFills);
  EXPECT_EQ(x.Tokens(3), std::to_string(kFills));
  EXPECT_EQ(x.Tokens(2), "0");
  for (const std::string& id : ids) EXPECT_FALSE(SwapBook(x.n).FindOrder(id));
}

}  // namespace
}  // namespace wuzo_chain::mining
