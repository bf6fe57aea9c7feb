#pragma once

// Balance queries: the spendable, frozen and locked figures of an address that builders and
// checks compare amounts with. None of them fails or wraps: a term that cannot be read is 0,
// and deductions above the balance leave 0 spendable.

#include <cstdint>
#include <functional>
#include <string_view>

#include "wuzo_chain/mining/transaction/balance_lock.h"

namespace wuzo_chain::mining {

struct BalanceFigures {
  uint64_t NotSpend = 0;
  uint64_t Frozen = 0;
  uint64_t Locked = 0;
  friend bool operator==(const BalanceFigures&, const BalanceFigures&) = default;
};

// The amount of a token (the empty id for the base coin) that the pool's unpacked transactions
// of an address hold.
using PendingTokenAmount = std::function<uint64_t(std::string_view tokenId, const AddressCoin&)>;

// What the queries read: the node's stores and chain (env; no Chain is no current chain), its
// own locks and its pool. A null pending reads nothing pending, as for a chain without a pool.
struct BalanceSources {
  const TxEnv* env = nullptr;
  const CacheTxLock* locks = nullptr;
  PendingTokenAmount pending;
};

// A big integer as an amount: its value, or 2^64 - 1 above that; 0 below zero.
uint64_t SaturatedUint64(const BigInt& v);

// Stored balance less own locks, pending and order-locked base coin.
BalanceFigures GetBalanceForAddrSelf(const BalanceSources& src, const AddressCoin& addr);
// Stored state only: the frozen community reward is not spendable.
BalanceFigures GetNotspendByAddrOther(const services::Chain* chain, const LevelDB& temp,
                                      const AddressCoin& addr);
BalanceFigures GetTokenNotSpendAndLockedBalance(const BalanceSources& src, std::string_view tokenId,
                                                const AddressCoin& addr);

}  // namespace wuzo_chain::mining
