/*
 * Keeps the token registry, token balances and token locks as entries of a key-value store, with
 * amounts held as big-endian-free opaque magnitudes that carry no sign. Registry records and
 * balances go to the store passed as temp, locks to the one passed as main. AddTokenSum gathers
 * signed changes that CountToken later applies in one go, and CountToken and ApplyLocks both
 * compute every new value before the first write, so a failed read changes nothing.
 */
#include "wuzo_chain/mining/exchange/token_store.h"

#include "platform/bigint/decimal.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/mining/exchange/transaction_token_order.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"
#include "wuzo_chain/protos/tx_token_publish.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;
using platform::bigint::FromMagnitude;
using platform::bigint::MagnitudeBytes;
using platform::error::Fail;

namespace {

std::string InfoKey(std::string_view tokenId) {
  std::string key(cfg::TokenInfo);
  return key.append(tokenId);
}

}  // namespace

Error SaveTokenInfo(LevelDB& temp, const AddressCoin& owner, std::string_view tokenId,
                    std::string_view name, std::string_view symbol, uint64_t accuracy,
                    const BigInt& supply) {
  protos::TokenInfo rec;
  rec.TokenId = std::string(tokenId);
  rec.TokenName = std::string(name);
  rec.TokenSymbol = std::string(symbol);
  rec.TokenSupply = MagnitudeBytes(supply);
  rec.TokenAccuracy = accuracy;
  rec.Owner = AddrKey(owner);
  auto bytes = rec.Marshal();
  if (!bytes) return bytes.error();
  return temp.Set(InfoKey(tokenId), *bytes);
}

Result<TokenInfo> FindTokenInfo(const LevelDB& temp, std::string_view tokenId) {
  auto v = temp.Find(InfoKey(tokenId));
  if (!v) return Fail(v.error());
  TokenInfo info;
  // A missing entry is no error: the caller gets the default record and can tell it by its empty
  // TokenId.
  if (!v->has_value() || !(*v)->has_value()) return info;
  protos::TokenInfo rec;
  if (Error e = rec.Unmarshal(std::string_view(***v))) return Fail(e);
  info.TokenId = rec.GetTokenId();
  info.Name = rec.GetTokenName();
  info.Symbol = rec.GetTokenSymbol();
  info.Supply = FromMagnitude(rec.GetTokenSupply());
  info.Accuracy = rec.TokenAccuracy;
  info.Owner = rec.GetOwner();
  return info;
}

Error CheckTokenId(const LevelDB& temp, std::string_view tokenId) {
  if (tokenId.empty()) return Error();
  if (tokenId.size() != kTokenIdSize) return cfg::ERROR_params_fail;
  auto info = FindTokenInfo(temp, tokenId);
  if (!info) return info.error();
  // An unpublished id yields a record with an empty TokenId, which cannot equal the 40 bytes
  // required above, so this one comparison also refuses unknown tokens.
  if (info->TokenId != tokenId) return cfg::ERROR_params_fail;
  return Error();
}

Result<BigInt> ReadAmount(const LevelDB& db, std::string_view key) {
  auto v = db.Find(key);
  if (!v) return Fail(v.error());
  if (!v->has_value() || !(*v)->has_value()) return BigInt();
  return FromMagnitude(***v);
}

std::string TokenLockKey(std::string_view tokenId, const AddressCoin& addr) {
  std::string key(cfg::DBKEY_token_addr_frozen_value);
  return key.append(tokenId).append(AddrKey(addr));
}

void AddTokenSum(TokenSums& sums, std::string_view tokenId, const AddressCoin& addr,
                 const BigInt& delta) {
  // The first use of a pair creates a zero entry, so repeated changes to one address add up to a
  // single net delta.
  BigInt& s = sums[std::string(tokenId)][AddrKey(addr)];
  s = s + delta;
}

Error CountToken(LevelDB& temp, const TokenSums& sums) {
  std::vector<std::pair<std::string, BigInt>> writes;
  for (const auto& [tokenId, byAddr] : sums) {
    for (const auto& [addr, delta] : byAddr) {
      std::string key(cfg::DBKEY_token_addr_value);
      key.append(tokenId).append(addr);
      auto old = ReadAmount(temp, key);
      if (!old) return old.error();
      BigInt sum = *old + delta;
      // Only the net result counts, not the order of the changes: 1000 stored with two payments of
      // 600 gives -200 and is refused here, before any write.
      if (sum.Sign() < 0) return ErrTokenBalanceNegative;
      writes.emplace_back(std::move(key), std::move(sum));
    }
  }
  for (const auto& [key, value] : writes) {
    if (Error e = temp.Set(key, MagnitudeBytes(value))) return e;
  }
  return Error();
}

Error ApplyLocks(LevelDB& main, const std::vector<AddrToken>& changes, bool release) {
  std::map<std::string, BigInt> sums;
  for (const AddrToken& c : changes) {
    // Changes to the same lock are summed first. Each new value is computed from the stored one,
    // so two separate writes for one key would lose the first change.
    BigInt& s = sums[TokenLockKey(c.TokenId, c.Addr)];
    s = release ? s - c.Value : s + c.Value;
  }
  std::vector<std::pair<std::string, BigInt>> writes;
  for (const auto& [key, delta] : sums) {
    auto old = ReadAmount(main, key);
    if (!old) return old.error();
    writes.emplace_back(key, *old + delta);
  }
  for (const auto& [key, value] : writes) {
    // Removing a used-up lock loses nothing, as ReadAmount gives 0 for an absent key: 200 locked
    // less 200 released reads back as 0.
    Error e = value.Sign() > 0 ? main.Set(key, MagnitudeBytes(value)) : main.Remove(key);
    if (e) return e;
  }
  return Error();
}

}  // namespace wuzo_chain::mining
