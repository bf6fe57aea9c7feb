/*
 * Works out the spendable, frozen and locked amounts of an address by reading stored balances and
 * then taking off what locks, pending transactions and orders hold. Each query first tests the
 * pointers it needs and answers three zeros without them. The sums go through Sub and Add, which
 * stop at 0 and UINT64_MAX.
 */
#include "wuzo_chain/mining/transaction/operation.h"

#include "wuzo_chain/db/db.h"

namespace wuzo_chain::mining {

namespace {

// The comparison comes first because an unsigned 3 - 5 would wrap to a huge balance.
uint64_t Sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t Add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

uint64_t Pending(const BalanceSources& src, std::string_view tokenId, const AddressCoin& addr) {
  return src.pending ? src.pending(tokenId, addr) : 0;
}

}  // namespace

uint64_t SaturatedUint64(const BigInt& v) {
  if (v.Sign() <= 0) return 0;
  // A value over 64 bits would lose its high part in Uint64.
  if (v.BitLen() > 64) return UINT64_MAX;
  return v.Uint64();
}

BalanceFigures GetBalanceForAddrSelf(const BalanceSources& src, const AddressCoin& addr) {
  const TxEnv* env = src.env;
  if (!env || !env->Chain || !env->LevelTempDB || !env->LevelDB) return {};
  uint64_t b = db::GetNotSpendBalance(*env->LevelTempDB, addr).second;
  uint64_t f = GetAddrFrozenValue(*env->LevelTempDB, addr);
  auto [s, r] = src.locks ? src.locks->FindLockTotalByAddr(addr) : std::pair<uint64_t, uint64_t>{};
  uint64_t p = Pending(src, "", addr);
  uint64_t l = SaturatedUint64(GetTokenLockedBalance(*env->LevelDB, "", addr));
  // r moves from frozen to locked, so it is not counted twice. With b=100, s=10, p=20, l=30, f=5
  // and r=2 this gives {40, 23, 42}.
  return {Sub(Sub(Sub(b, s), p), l), Add(Sub(f, r), p), Add(Add(s, r), l)};
}

BalanceFigures GetNotspendByAddrOther(const services::Chain* chain, const LevelDB& temp,
                                      const AddressCoin& addr) {
  if (!chain) return {};
  uint64_t b = db::GetNotSpendBalance(temp, addr).second;
  uint64_t f = GetAddrFrozenValue(temp, addr);
  uint64_t c = GetCommunityVoteRewardFrozen(temp, addr);
  return {Sub(b, c), Add(f, c), 0};
}

BalanceFigures GetTokenNotSpendAndLockedBalance(const BalanceSources& src, std::string_view tokenId,
                                                const AddressCoin& addr) {
  const TxEnv* env = src.env;
  if (!env || !env->LevelTempDB || !env->LevelDB) return {};
  uint64_t p = Pending(src, tokenId, addr);
  uint64_t l = SaturatedUint64(GetTokenLockedBalance(*env->LevelDB, tokenId, addr));
  uint64_t t = SaturatedUint64(getTokenNotSpendBalance(*env->LevelTempDB, tokenId, addr));
  // The pending amount fills the Frozen slot; no stored frozen value is read for tokens.
  return {Sub(Sub(t, p), l), p, l};
}

}  // namespace wuzo_chain::mining
