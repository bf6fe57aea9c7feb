#pragma once

// The node's order book: the open orders of every token pair, the orders placed since the last
// matching pass, and the swap orders that this node made from its matches and keeps until a
// block counts them or their lock height passes. The controllers of classes 38 to 40 change it
// while a block is counted; the chain core reaches it through OrderBook.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "wuzo_chain/mining/exchange/order_book.h"
#include "wuzo_chain/mining/exchange/transaction_token_order.h"

namespace wuzo_chain::mining {

// "swap tx repeated": one swap key twice along a block's chain (in the block, or in it and an
// uncounted block before it); counting both would take one match twice.
extern const Error ErrSwapTxRepeated;
extern const Error ErrSwapBuyOrderIdNotEqual;
extern const Error ErrSwapSellOrderIdNotEqual;
extern const Error ErrSwapTokenAAmountNotEqual;
extern const Error ErrSwapTokenBAmountNotEqual;
// Why a pair is not matched; the pass only skips it.
extern const Error ErrBuySellType;
extern const Error ErrPendingAmount0;
extern const Error ErrTokenA0;
extern const Error ErrTokenB0;

inline constexpr int32_t OrderStateNone = 0;
inline constexpr int32_t OrderStateNormal = 1;
inline constexpr int32_t OrderStateDone = 2;
inline constexpr int32_t OrderStateCancel = 3;

// One balance change the book asks its caller to make; Value is signed.
struct AddrToken {
  std::string TokenId;  // empty for the base coin
  AddressCoin Addr;
  BigInt Value;
};

struct OrderInfo {
  std::string OrderId;
  std::string TokenAID;
  BigInt TokenAAmount;
  std::string TokenBID;
  BigInt TokenBAmount;
  std::string Address;  // the owner's address bytes
  bool Buy = false;
  int32_t State = OrderStateNone;
  double Price = 0;
  std::vector<std::string> TxIds;
  BigInt PendingTokenAAmount;

  Result<std::string> Proto() const;
};
using OrderRef = std::shared_ptr<OrderInfo>;

struct SwapTxCache {
  bool IsPackage = false;
  std::shared_ptr<TxTokenSwapOrder> Tx;
};

// Builds the signed swap order of one match for a block counted at height.
using SwapOrderBuilder = std::function<Result<std::shared_ptr<TxTokenSwapOrder>>(
    const TxEnv& env, uint64_t height, const std::string& makerId, const std::string& takerId,
    const BigInt& a, const BigInt& b)>;

// The node's own swap order of one match, signed with its coinbase key under the key store's
// password setting, at the first lock height from height + 300 whose id is not stored. A node
// without that key builds it unsigned, so that it still knows its matches.
Result<std::shared_ptr<TxTokenSwapOrder>> BuildSwapTokenOrderByWitness(
    const TxEnv& env, uint64_t height, const std::string& makerId, const std::string& takerId,
    const BigInt& a, const BigInt& b);

// The token id, or one 00 byte for the base coin, for A and then B.
std::string GetPookKey(const std::string& tokenAID, const std::string& tokenBID);
// 01 2F, then the order id.
std::string OrderKey(const std::string& orderId);
// The amounts (A, B) of a match made at the maker's price.
Result<std::pair<BigInt, BigInt>> CalcSwapTokenOrderAmountV3(const OrderInfo& maker,
                                                             const OrderInfo& taker);

class OrderBookEngine final : public OrderBook {
 public:
  explicit OrderBookEngine(SwapOrderBuilder build = BuildSwapTokenOrderByWitness)
      : build_(std::move(build)) {}

  // The book's side of counting one transaction of classes 38, 39 and 40. The orders changed
  // are written to the main store.
  AddrToken NewOrder(const TxEnv& env, TxTokenNewOrder& tx);
  // (updateTokens, unlockedTokens); both empty when the swap order changes nothing.
  std::pair<std::vector<AddrToken>, std::vector<AddrToken>> UpdateOrderV3(const TxEnv& env,
                                                                          TxTokenSwapOrder& tx);
  // The same for a block's swap orders in block order, each changed order written once.
  std::pair<std::vector<AddrToken>, std::vector<AddrToken>> UpdateOrdersV3(
      const TxEnv& env, std::span<TxTokenSwapOrder* const> txs);
  std::vector<AddrToken> CancelOrder(const TxEnv& env, TxTokenCancelOrder& tx);
  void RemoveTxCache(const TxTokenSwapOrder& tx);

  // A copy of the open order under its id, if there is one.
  std::optional<OrderInfo> FindOrder(const std::string& orderId) const;
  // The orders of one pool in pool order.
  std::vector<OrderInfo> PoolOrders(const std::string& poolKey) const;
  size_t PoolCount() const;
  std::vector<std::string> NewOrderIds() const;
  // The pairs of orders the matching passes have tried so far: a pass's work.
  uint64_t PairsTried() const {
    std::lock_guard lock(mu_);
    return pairsTried_;
  }

  Error CheckSwap(const std::vector<TxRef>& txs) override;
  using OrderBook::SwapTxPackage;
  SwapTxPack SwapTxPackage(const SwapRoom& room) override;
  void DelTxCache(const TxRef& swap) override;
  void RangeTxCache(const std::function<bool(const std::string&, const TxRef&, bool)>& fn) override;
  void handlePool() override;
  void Matching(const TxEnv& env, uint64_t countedHeight) override;

 private:
  friend class OrderBookSnapshot;  // saves and restores the whole book
  std::vector<std::shared_ptr<TxTokenSwapOrder>> matchingRuleV3Locked(const TxEnv& env,
                                                                      uint64_t height);
  void GiveBackPendingLocked(const TxTokenSwapOrder& tx);
  // The orders the swap order changed.
  std::vector<OrderRef> updateOrderLocked(TxTokenSwapOrder& tx, std::vector<AddrToken>& update,
                                          std::vector<AddrToken>& unlocked);
  void RemoveTxCacheLocked(const std::string& key);

  SwapOrderBuilder build_;
  mutable std::mutex mu_;
  // Pool key → orders, ascending by price after handlePool; the keys in byte order.
  std::map<std::string, std::vector<OrderRef>> Pools;
  // Order key → open order, the same objects the pools hold.
  std::unordered_map<std::string, OrderRef> Orders;
  // Order ids placed since the last pass, in placing order.
  std::vector<std::string> NewOrders;
  std::unordered_set<std::string> newOrderSet_;
  // Swap key → cached swap order, in caching order.
  std::list<std::pair<std::string, SwapTxCache>> txCachePool;
  std::unordered_map<std::string, std::list<std::pair<std::string, SwapTxCache>>::iterator>
      cacheIndex_;
  uint64_t pairsTried_ = 0;
};

}  // namespace wuzo_chain::mining
