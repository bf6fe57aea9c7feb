#pragma once

// The token exchange's store entries: the registry of published tokens and the balances and
// locks of every (token, address), read with their errors and written only whole: a pass that
// cannot read an entry, or whose sum would go below zero, writes none of its entries.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "wuzo_chain/mining/exchange/order_book_engine.h"
#include "wuzo_chain/mining/state/leveldb.h"

namespace wuzo_chain::mining {

struct TokenInfo {
  std::string TokenId;
  std::string Name;
  std::string Symbol;
  BigInt Supply;
  uint64_t Accuracy = 0;
  std::string Owner;  // address bytes
};

// Under 01 07 + token id in the temporary store.
Error SaveTokenInfo(LevelDB& temp, const AddressCoin& owner, std::string_view tokenId,
                    std::string_view name, std::string_view symbol, uint64_t accuracy,
                    const BigInt& supply);
// An id never published gives an empty record and no error.
Result<TokenInfo> FindTokenInfo(const LevelDB& temp, std::string_view tokenId);
// ERROR_params_fail unless the id is empty (the base coin) or the 40-byte id of a registered
// publish; a read error is passed on.
Error CheckTokenId(const LevelDB& temp, std::string_view tokenId);

// A magnitude stored under key; 0 when absent.
Result<BigInt> ReadAmount(const LevelDB& db, std::string_view key);
// 01 2D + token id + address bytes, in the main store.
std::string TokenLockKey(std::string_view tokenId, const AddressCoin& addr);

// Token id → address bytes → signed change.
using TokenSums = std::map<std::string, std::map<std::string, BigInt>>;
void AddTokenSum(TokenSums& sums, std::string_view tokenId, const AddressCoin& addr,
                 const BigInt& delta);
// Adds every sum to its stored token balance; ErrTokenBalanceNegative, with nothing written,
// when one would go below zero.
Error CountToken(LevelDB& temp, const TokenSums& sums);
// Adds each change to its lock (sign as given); a lock at 0 or below is deleted.
Error ApplyLocks(LevelDB& main, const std::vector<AddrToken>& changes, bool release);

}  // namespace wuzo_chain::mining
