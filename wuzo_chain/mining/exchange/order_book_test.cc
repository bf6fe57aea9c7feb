/*
 * Checks the order book that a new NodeState comes with. Its cache is empty, so it accepts blocks
 * without swap orders and refuses one that has a swap order, while a matching pass gives nothing
 * to package or visit.
 */
#include "wuzo_chain/mining/exchange/order_book.h"

#include <gtest/gtest.h>

#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block/node_state.h"

namespace wuzo_chain::mining {
namespace {

TxRef TxOfClass(uint64_t cls) {
  auto tx = std::make_shared<TxBaseItr>();
  tx->SetClass(cls);
  return tx;
}

TEST(EmptyOrderBookTest, RefusesOnlyBlocksWithSwapOrders) {
  NodeState state;
  OrderBook& book = *state.oBook;
  EXPECT_FALSE(book.CheckSwap({}));
  EXPECT_FALSE(book.CheckSwap({TxOfClass(config::Wallet_tx_type_token_new_order),
                               TxOfClass(config::Wallet_tx_type_token_cancel_order)}));
  // The swap order comes second, so a check that stopped at the first transaction would fail here.
  Error err = book.CheckSwap({TxOfClass(config::Wallet_tx_type_token_new_order),
                              TxOfClass(config::Wallet_tx_type_token_swap_order)});
  ASSERT_TRUE(err);
  EXPECT_TRUE(platform::error::Is(err, ErrSwapNotFoundInCachePool));
  EXPECT_EQ(err.Text(), "swap not found in cache pool");

  book.handlePool();
  book.Matching(TxEnv{}, 7);
  SwapTxPack pack = book.SwapTxPackage();
  EXPECT_TRUE(pack.Txs.empty());
  EXPECT_TRUE(pack.TxIds.empty());
  int visits = 0;
  // The expression both counts the visit and gives the bool the callback must return.
  book.RangeTxCache([&](const std::string&, const TxRef&, bool) { return ++visits > 0; });
  EXPECT_EQ(visits, 0);
}

}  // namespace
}  // namespace wuzo_chain::mining
