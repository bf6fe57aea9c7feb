#pragma once

// The order book as the chain core and the accounting reach it: the check of a received block's
// swap orders, the swap orders a producer packs, the cleaning of expired ones, and the pass that
// sorts the pools and matches their orders after every counted block. One per node, held by its
// NodeState; every call runs under the node's work-mode lock, so none overlap.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "wuzo_chain/mining/transaction.h"

namespace wuzo_chain::mining {

// "swap not found in cache pool": a block's swap order that the node did not make itself.
extern const Error ErrSwapNotFoundInCachePool;

// The swap orders a producer packs, in cache order, and their hashes, position by position.
struct SwapTxPack {
  std::vector<TxRef> Txs;
  std::vector<std::string> TxIds;
};

class OrderBook {
 public:
  virtual ~OrderBook() = default;

  // Every swap order (class 39) of a block's transactions, in block order, must equal the cached
  // one under its swap key; the first difference is the error.
  virtual Error CheckSwap(const std::vector<TxRef>& txs) = 0;
  // The block that CheckSwap passed was refused later, so its swap orders may come again.
  virtual void ForgetCheckedSwap(const std::vector<TxRef>& txs) = 0;
  // The cached swap orders not handed out yet, in cache order; each is handed out once only.
  virtual SwapTxPack SwapTxPackage() = 0;
  // Drops an expired swap order from the cache and lets its two orders match its amount again.
  virtual void DelTxCache(const TxRef& swap) = 0;
  // Visits the cached swap orders in cache order, over a copy, so fn may call DelTxCache; a
  // false answer stops the walk.
  virtual void RangeTxCache(
      const std::function<bool(const std::string& key, const TxRef& swap, bool isPackage)>& fn) = 0;
  // Drops the orders that are no longer open from their pools and sorts each pool by price.
  virtual void handlePool() = 0;
  // After handlePool: matches the open orders and caches the new swap orders. countedHeight is
  // the height of the block just counted, from which the swap orders take their lock height.
  virtual void Matching(const TxEnv& env, uint64_t countedHeight) = 0;
};

// A book with no orders, the state every engine starts from: a block passes unless it carries a
// swap order, and everything else does nothing.
class EmptyOrderBook final : public OrderBook {
 public:
  Error CheckSwap(const std::vector<TxRef>& txs) override;
  void ForgetCheckedSwap(const std::vector<TxRef>&) override {}
  SwapTxPack SwapTxPackage() override { return {}; }
  void DelTxCache(const TxRef&) override {}
  void RangeTxCache(const std::function<bool(const std::string&, const TxRef&, bool)>&) override {}
  void handlePool() override {}
  void Matching(const TxEnv&, uint64_t) override {}
};

}  // namespace wuzo_chain::mining
