/*
 * Maps account state to store entries: a key is built from a prefix and the raw bytes of its
 * parts, and one value or hash field is read or written under it. Counters are 8 little-endian
 * bytes, while nonces and token balances are big integers without a sign. The getters that return
 * a plain value fold a store error into a default, and those that return a Result pass it on, so a
 * caller that must tell absent from unreadable needs the latter. No state or lock is kept here
 * between calls.
 */
#include "wuzo_chain/mining/state/leveldb.h"

#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;
using platform::error::Fail;

const Error ErrTokenBalanceNegative = Error::New("token balance below zero");

namespace {

std::string_view AddrBytesDb(const AddressCoin& a) { return utils::Bytes2string(a.Bytes()); }

// Parts are joined with neither separator nor length, so their order and exact bytes are the
// stored format: after a change to either, existing entries are no longer found. The result is an
// owned copy and may outlive the views.
std::string KeyDb(std::string_view prefix, std::string_view a, std::string_view b = {}) {
  std::string k;
  k.reserve(prefix.size() + a.size() + b.size());
  k.append(prefix).append(a).append(b);
  return k;
}

std::string AKey(std::string_view prefix, const AddressCoin& a) {
  return KeyDb(prefix, AddrBytesDb(a));
}

// A value shorter than 8 bytes, an absent one and a store error all read as 0.
uint64_t GetU64(const LevelDB& db, const std::string& key) {
  auto v = db.Get(key);
  if (!v || !v->has_value() || (*v)->size() < 8) return 0;
  return utils::BytesToUint64(**v);
}

bool Exists(const LevelDB& db, const std::string& key) {
  auto r = db.Has(key);
  return r && *r;
}

// Only the magnitude is kept, so -2 and 2 give the same bytes; a caller must rule out negative
// values first.
std::string BigBytes(const BigInt& v) {
  auto b = v.Abs().Bytes();
  return std::string(b.begin(), b.end());
}

BigInt GetBig(const LevelDB& db, const std::string& key) {
  auto v = db.Get(key);
  if (!v || !v->has_value()) return BigInt();
  return BigInt::FromBytes(utils::String2bytes(**v));
}

// The store deletes a list of keys, so the by-value copy serves as a list of one.
Error Del(LevelDB& db, std::string key) {
  auto r = db.Del(std::span(&key, 1));
  return r ? Error() : r.error();
}

}  // namespace

std::string Uint64ToBytesByBigEndian(uint64_t v) { return utils::Uint64ToBytesByBigEndian(v); }

bool ExistCommunityVoteRewardFrozen(const LevelDB& temp, const AddressCoin& addr) {
  return Exists(temp, AKey(cfg::DBKEY_community_reward, addr));
}
uint64_t GetCommunityVoteRewardFrozen(const LevelDB& temp, const AddressCoin& addr) {
  return GetU64(temp, AKey(cfg::DBKEY_community_reward, addr));
}
void SetCommunityVoteRewardFrozen(LevelDB& temp, const AddressCoin& addr, uint64_t value) {
  (void)temp.Set(AKey(cfg::DBKEY_community_reward, addr), utils::Uint64ToBytes(value));
}

bool ExistCommunityAddr(const LevelDB& temp, const AddressCoin& addr) {
  return Exists(temp, AKey(cfg::DBKEY_community_addr, addr));
}
// The key alone is the marker: it is saved without a value, and ExistCommunityAddr asks only
// whether it is there.
void SetCommunityAddr(LevelDB& temp, const AddressCoin& addr) {
  (void)temp.Save(AKey(cfg::DBKEY_community_addr, addr), std::nullopt);
}
void RemoveCommunityAddr(LevelDB& temp, const AddressCoin& addr) {
  (void)Del(temp, AKey(cfg::DBKEY_community_addr, addr));
}

std::optional<AddressCoin> GetVoteAddr(const LevelDB& temp, const AddressCoin& addr) {
  auto v = temp.Get(AKey(cfg::DBKEY_vote_addr, addr));
  if (!v || !v->has_value() || (*v)->empty()) return std::nullopt;
  return AddressCoin(std::vector<uint8_t>((*v)->begin(), (*v)->end()));
}

// Generates the get, set and remove functions of one deposit prefix, so that the three kinds keep
// the same value format. After a remove the getter gives 0, the same as for a stored 0.
#define MINING_DEPOSIT_ACCESSORS(Name, prefix)                              \
  uint64_t Get##Name(const LevelDB& temp, const AddressCoin& addr) {        \
    return GetU64(temp, AKey(prefix, addr));                                \
  }                                                                         \
  Error Set##Name(LevelDB& temp, const AddressCoin& addr, uint64_t value) { \
    return temp.Set(AKey(prefix, addr), utils::Uint64ToBytes(value));       \
  }                                                                         \
  Error Remove##Name(LevelDB& temp, const AddressCoin& addr) {              \
    return Del(temp, AKey(prefix, addr));                                   \
  }

MINING_DEPOSIT_ACCESSORS(DepositWitnessAddr, cfg::DBKEY_deposit_witness_addr)
MINING_DEPOSIT_ACCESSORS(DepositLightAddr, cfg::DBKEY_deposit_light_addr)
MINING_DEPOSIT_ACCESSORS(DepositCommunityAddr, cfg::DBKEY_deposit_community_addr)
#undef MINING_DEPOSIT_ACCESSORS

uint64_t GetDepositLightVoteValue(const LevelDB& temp, const AddressCoin& light,
                                  const AddressCoin& community) {
  return GetU64(
      temp, KeyDb(cfg::DBKEY_deposit_light_vote_value, AddrBytesDb(light), AddrBytesDb(community)));
}
Error SetDepositLightVoteValue(LevelDB& temp, const AddressCoin& light,
                               const AddressCoin& community, uint64_t value) {
  return temp.Set(
      KeyDb(cfg::DBKEY_deposit_light_vote_value, AddrBytesDb(light), AddrBytesDb(community)),
      utils::Uint64ToBytes(value));
}

Result<BigInt> GetAddrNonce(const LevelDB& temp, const AddressCoin& addr) {
  auto v = temp.Get(AKey(cfg::DBKEY_addr_nonce, addr));
  // The error is passed on instead of being read as nonce 0, which would look like an address with
  // no nonce stored.
  if (!v) return Fail(v.error());
  if (!v->has_value()) return BigInt();
  return BigInt::FromBytes(utils::String2bytes(**v));
}
db::leveldb::KVPair AddrNoncePair(const AddressCoin& addr, const BigInt& nonce) {
  return {AKey(cfg::DBKEY_addr_nonce, addr), BigBytes(nonce)};
}

// Builds on AddrNoncePair so that single and batched writes store identical entries.
Error SetAddrNonce(LevelDB& temp, const AddressCoin& addr, const BigInt& nonce) {
  db::leveldb::KVPair p = AddrNoncePair(addr, nonce);
  return temp.Set(p.Key, p.Value);
}

std::string TokenNotSpendBalanceKey(std::string_view tokenId, const AddressCoin& addr) {
  return KeyDb(cfg::DBKEY_token_addr_value, tokenId, AddrBytesDb(addr));
}
Error SetTokenNotSpendBalance(LevelDB& temp, std::string_view tokenId, const AddressCoin& addr,
                              const BigInt& value) {
  return temp.Set(TokenNotSpendBalanceKey(tokenId, addr), BigBytes(value));
}
BigInt getTokenNotSpendBalance(const LevelDB& temp, std::string_view tokenId,
                               const AddressCoin& addr) {
  return GetBig(temp, TokenNotSpendBalanceKey(tokenId, addr));
}
Error updateTokenNotSpendBalance(LevelDB& temp, std::string_view key, const BigInt& delta) {
  // With 5 stored, a delta of -7 gives -2 and is refused, while -5 gives 0 and is stored. The read
  // and the write are two store calls, so updates of one key must not overlap, or one delta is
  // lost.
  BigInt sum = GetBig(temp, std::string(key)) + delta;
  if (sum.Sign() < 0) return ErrTokenBalanceNegative;
  return temp.Set(key, BigBytes(sum));
}

std::string AddrFrozenValueKey(const AddressCoin& addr) {
  return AKey(cfg::DBKEY_addr_frozen_value, addr);
}
uint64_t GetAddrFrozenValue(const LevelDB& temp, const AddressCoin& addr) {
  return GetU64(temp, AddrFrozenValueKey(addr));
}
bool GetAddrValueBig(const LevelDB& temp, const AddressCoin& addr) {
  auto r = temp.Has(AKey(cfg::DBKEY_addr_value_big, addr));
  // A failed read counts as marked, so Exists, which gives false in that case, cannot replace
  // this.
  return !r || *r;
}

// The id is the hash field and its value stays empty, so the presence of the field is the whole
// record.
Error AddAddrNFT(LevelDB& temp, const AddressCoin& owner, std::string_view nftId) {
  auto r = temp.HSet(AKey(cfg::DBKEY_hash_key_addr_nft, owner), nftId, "");
  return r ? Error() : r.error();
}
Error RemoveAddrNFT(LevelDB& temp, const AddressCoin& owner, std::string_view nftId) {
  std::string f(nftId);
  auto r = temp.HDel(AKey(cfg::DBKEY_hash_key_addr_nft, owner), std::span(&f, 1));
  return r ? Error() : r.error();
}
Result<AddressCoin> FindNFTOwner(const LevelDB& temp, std::string_view nftId) {
  auto v = temp.Get(KeyDb(cfg::DBKEY_hash_key_nft_owner, nftId));
  if (!v) return Fail(v.error());
  if (!v->has_value()) return AddressCoin();
  return AddressCoin(std::vector<uint8_t>((*v)->begin(), (*v)->end()));
}

uint64_t GetContractTxGasUsed(const LevelDB& main, std::string_view txid) {
  return GetU64(main, KeyDb(cfg::DBKEY_TxCONTRACT_GASUSED, txid));
}
Error SetSpecialContract(LevelDB& main, const AddressCoin& addr, const AddressCoin& contract,
                         uint64_t cls) {
  // The class number is the field, so an address holds one contract per class: a second call with
  // the same cls replaces the contract, and another cls adds a field.
  auto r = main.HSet(AKey(cfg::DBKEY_SPECIAL_CONTRACT, addr), utils::Uint64ToBytes(cls),
                     AddrBytesDb(contract));
  return r ? Error() : r.error();
}
// Big-endian heights sort by byte as they do by number: 255 ends in 00 FF and comes before 256,
// which ends in 01 00. The little-endian form would reverse these two.
Error SaveBlockHeadBloom(LevelDB& main, uint64_t height, std::string_view bloom) {
  return main.Set(KeyDb(cfg::DBKEY_blockhead_bloom, Uint64ToBytesByBigEndian(height)), bloom);
}

AddressCoin GetFreeGasAddr(const LevelDB& main) {
  auto v = main.Get(cfg::DBKEY_address_free_gas_deposit);
  if (!v || !v->has_value()) return AddressCoin();
  return AddressCoin(std::vector<uint8_t>((*v)->begin(), (*v)->end()));
}

BigInt GetTokenLockedBalance(const LevelDB& main, std::string_view tokenId,
                             const AddressCoin& addr) {
  return GetBig(main, KeyDb(cfg::DBKEY_token_addr_frozen_value, tokenId, AddrBytesDb(addr)));
}

}  // namespace wuzo_chain::mining
