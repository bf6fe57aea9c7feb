#pragma once

// The order book as the chain core and the accounting reach it: the check of a received block's
// swap orders, the swap orders a producer packs, the cleaning of expired ones, and the pass that
// sorts the pools and matches their orders after every counted block. One per node, held by its
// NodeState; every call runs under the node's work-mode lock, so none overlap.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining {

// "swap not found in cache pool": a block's swap order that the node did not make itself.
extern const Error ErrSwapNotFoundInCachePool;

// What a new block leaves for its swap orders: the swap keys the uncounted blocks before it
// carry (a chain carries a match once), its height (an expired swap order is refused there), and
// the bytes and gas that are left once its other leading transactions are counted.
struct SwapRoom {
  std::unordered_set<std::string> carried;
  uint64_t height = 0;
  uint64_t bytes = std::numeric_limits<uint64_t>::max();
  uint64_t gas = std::numeric_limits<uint64_t>::max();
};

// The swap orders a producer packs, in cache order, and their hashes, position by position.
struct SwapTxPack {
  std::vector<TxRef> Txs;
  std::vector<std::string> TxIds;
};

class OrderBook {
 public:
  virtual ~OrderBook() = default;

  // Every swap order (class 39) of a block's transactions, in block order, must equal the cached
  // one under its swap key; the first difference is the error. That a chain carries each match
  // once is checked where the block is placed, along its own chain.
  virtual Error CheckSwap(const std::vector<TxRef>& txs) = 0;
  // The cached swap orders that fit room, in cache order up to the first that does not fit. An
  // entry is handed out again until a counted block takes it from the cache, so that a match
  // whose block was refused or dropped is packed again.
  virtual SwapTxPack SwapTxPackage(const SwapRoom& room) = 0;
  SwapTxPack SwapTxPackage() { return SwapTxPackage(SwapRoom{}); }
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
  using OrderBook::SwapTxPackage;
  SwapTxPack SwapTxPackage(const SwapRoom&) override { return {}; }
  void DelTxCache(const TxRef&) override {}
  void RangeTxCache(const std::function<bool(const std::string&, const TxRef&, bool)>&) override {}
  void handlePool() override {}
  void Matching(const TxEnv&, uint64_t) override {}
};

}  // namespace wuzo_chain::mining
