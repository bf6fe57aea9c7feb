/*
 * Gives the book without orders its block check: the first swap order found refuses the block, and
 * null transactions are skipped.
 */
#include "wuzo_chain/mining/exchange/order_book.h"

#include "wuzo_chain/config/params.h"

namespace wuzo_chain::mining {

const Error ErrSwapNotFoundInCachePool = Error::New("swap not found in cache pool");

Error EmptyOrderBook::CheckSwap(const std::vector<TxRef>& txs) {
  for (const TxRef& tx : txs) {
    if (tx && tx->Class() == config::Wallet_tx_type_token_swap_order) {
      return ErrSwapNotFoundInCachePool;
    }
  }
  return Error();
}

}  // namespace wuzo_chain::mining
