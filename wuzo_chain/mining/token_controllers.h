#pragma once

// The controllers of the token exchange's classes 10, 11, 38, 39 and 40: parsing, the funds
// checks, and the counting of a block's transactions into the registry, the balances, the locks
// and the order book. They are made per node over its environment and its book.

#include <memory>
#include <vector>

#include "wuzo_chain/mining/block_head.h"
#include "wuzo_chain/mining/operation.h"
#include "wuzo_chain/mining/order_book_engine.h"
#include "wuzo_chain/mining/transaction_controller.h"

namespace wuzo_chain::mining {

struct TokenContext {
  std::shared_ptr<const TxEnv> env;
  std::shared_ptr<OrderBookEngine> book;
  // What the pool holds pending per (token, address); null holds nothing.
  PendingTokenAmount pending;
};

// Each class's share of counting one block. A failed store read or a sum below zero stops the
// pass with its error, and nothing of it is written.
Error CountTokenPublishes(const TokenContext& c, const BlockHeadVO& block);
Error CountTokenPayments(const TokenContext& c, const BlockHeadVO& block);
Error CountTokenNewOrders(const TokenContext& c, const BlockHeadVO& block);
Error CountTokenSwapOrders(const TokenContext& c, const BlockHeadVO& block);
Error CountTokenCancelOrders(const TokenContext& c, const BlockHeadVO& block);

// The owner's spendable amount of a token (the base coin for an empty id): stored balance less
// pending and locked, never below 0, as a big integer.
Result<BigInt> SpendableToken(const TokenContext& c, std::string_view tokenId,
                              const AddressCoin& addr);
// The funds of a block's payments (class 11) and new orders (class 38), applied in block order
// per (token, address) from the stored balances less the locks: ERROR_token_not_enough when one
// would go below zero.
Error CheckTokenBlockFunds(const TxEnv& env, const std::vector<TxRef>& txs);

// Stores the five controllers.
void RegisterTokenControllers(TxCtrlRegistry& reg, TokenContext c);

}  // namespace wuzo_chain::mining
