#pragma once

// The controllers of the token exchange's classes 10, 11, 38, 39 and 40: parsing, the funds
// checks, and the counting of a block's transactions into the registry, the balances, the locks
// and the order book. They are made per node over its environment and its book.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "wuzo_chain/mining/block/block_head.h"
#include "wuzo_chain/mining/exchange/order_book_engine.h"
#include "wuzo_chain/mining/transaction/operation.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"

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

// What a new order locks of its owner: a sell its token A, a buy its token B.
AddrToken OrderLock(const TxEnv& env, TxTokenNewOrder& o);
// The owner's spendable amount of a token (the base coin for an empty id): stored balance less
// pending and locked, never below 0, as a big integer.
Result<BigInt> SpendableToken(const TokenContext& c, std::string_view tokenId,
                              const AddressCoin& addr);
// The token funds of a block's transactions in block order, per (token, address), from the
// stored balances less the locks: what payments (class 11), new orders (38) and both token sides
// of swap steps (37) take and give. Amounts of the base coin are left to the checks of the
// base-coin spends.
class TokenBlockFunds {
 public:
  explicit TokenBlockFunds(const TxEnv& env) : env_(env) {}
  // Takes the transaction's amounts when none goes below zero: ERROR_token_not_enough (nothing
  // taken) when one would, ERROR_params_fail for a swap of a token never published.
  Error Take(TxItr& tx);
  // Takes them unchecked: a transaction of an uncounted block before, already checked there.
  void TakeChecked(TxItr& tx);

 private:
  Error Apply(TxItr& tx, bool check);

  const TxEnv& env_;
  std::map<std::string, BigInt> avail_;  // token id | address bytes → what is left
};
// Every transaction of txs through one TokenBlockFunds, stopping at the first refusal.
Error CheckTokenBlockFunds(const TxEnv& env, const std::vector<TxRef>& txs);

// Stores the five controllers.
void RegisterTokenControllers(TxCtrlRegistry& reg, TokenContext c);

}  // namespace wuzo_chain::mining
