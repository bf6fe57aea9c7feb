#pragma once

// The account state that the block-counting passes keep in the two stores: each accessor builds
// its key as a 2-byte prefix followed by its parts and gives an absent value its default. temp
// is the node's temporary store, main its main store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keystore/v2/coin_address/address_coin.h"
#include "platform/bigint/bigint.h"
#include "platform/error/error.h"
#include "wuzo_chain/db/leveldb/leveldb.h"

namespace wuzo_chain::mining {

using AddressCoin = keystore::v2::coin_address::AddressCoin;
using db::leveldb::LevelDB;
using platform::bigint::BigInt;
using platform::error::Error;
using platform::error::Result;

// The 8 bytes big-endian of v; the little-endian form is utils::Uint64ToBytes.
std::string Uint64ToBytesByBigEndian(uint64_t v);

bool ExistCommunityVoteRewardFrozen(const LevelDB& temp, const AddressCoin& addr);
uint64_t GetCommunityVoteRewardFrozen(const LevelDB& temp, const AddressCoin& addr);
void SetCommunityVoteRewardFrozen(LevelDB& temp, const AddressCoin& addr, uint64_t value);

bool ExistCommunityAddr(const LevelDB& temp, const AddressCoin& addr);
void SetCommunityAddr(LevelDB& temp, const AddressCoin& addr);
void RemoveCommunityAddr(LevelDB& temp, const AddressCoin& addr);

// None when absent, empty or unreadable.
std::optional<AddressCoin> GetVoteAddr(const LevelDB& temp, const AddressCoin& addr);

uint64_t GetDepositWitnessAddr(const LevelDB& temp, const AddressCoin& addr);
Error SetDepositWitnessAddr(LevelDB& temp, const AddressCoin& addr, uint64_t value);
Error RemoveDepositWitnessAddr(LevelDB& temp, const AddressCoin& addr);
uint64_t GetDepositLightAddr(const LevelDB& temp, const AddressCoin& addr);
Error SetDepositLightAddr(LevelDB& temp, const AddressCoin& addr, uint64_t value);
Error RemoveDepositLightAddr(LevelDB& temp, const AddressCoin& addr);
uint64_t GetDepositCommunityAddr(const LevelDB& temp, const AddressCoin& addr);
Error SetDepositCommunityAddr(LevelDB& temp, const AddressCoin& addr, uint64_t value);
Error RemoveDepositCommunityAddr(LevelDB& temp, const AddressCoin& addr);

uint64_t GetDepositLightVoteValue(const LevelDB& temp, const AddressCoin& light,
                                  const AddressCoin& community);
Error SetDepositLightVoteValue(LevelDB& temp, const AddressCoin& light,
                               const AddressCoin& community, uint64_t value);

// 0 and no error when never written.
Result<BigInt> GetAddrNonce(const LevelDB& temp, const AddressCoin& addr);
Error SetAddrNonce(LevelDB& temp, const AddressCoin& addr, const BigInt& nonce);
// The key and bytes SetAddrNonce stores, for a write of many nonces at once.
db::leveldb::KVPair AddrNoncePair(const AddressCoin& addr, const BigInt& nonce);

std::string TokenNotSpendBalanceKey(std::string_view tokenId, const AddressCoin& addr);
Error SetTokenNotSpendBalance(LevelDB& temp, std::string_view tokenId, const AddressCoin& addr,
                              const BigInt& value);
BigInt getTokenNotSpendBalance(const LevelDB& temp, std::string_view tokenId,
                               const AddressCoin& addr);
// Adds delta to the balance under key (a whole 01 15 key). A sum below zero writes nothing and
// fails: the stored form has no sign, so its magnitude would have been stored.
Error updateTokenNotSpendBalance(LevelDB& temp, std::string_view key, const BigInt& delta);
extern const Error ErrTokenBalanceNegative;

uint64_t GetAddrFrozenValue(const LevelDB& temp, const AddressCoin& addr);
std::string AddrFrozenValueKey(const AddressCoin& addr);
// True also when the marker cannot be read.
bool GetAddrValueBig(const LevelDB& temp, const AddressCoin& addr);

Error AddAddrNFT(LevelDB& temp, const AddressCoin& owner, std::string_view nftId);
Error RemoveAddrNFT(LevelDB& temp, const AddressCoin& owner, std::string_view nftId);
// An id never stored gives an empty address and no error.
Result<AddressCoin> FindNFTOwner(const LevelDB& temp, std::string_view nftId);

uint64_t GetContractTxGasUsed(const LevelDB& main, std::string_view txid);
Error SetSpecialContract(LevelDB& main, const AddressCoin& addr, const AddressCoin& contract,
                         uint64_t cls);
Error SaveBlockHeadBloom(LevelDB& main, uint64_t height, std::string_view bloom);

// The free-gas contract address under 01 36; empty when missing, empty or unreadable.
AddressCoin GetFreeGasAddr(const LevelDB& main);
// The amount of a token the address has locked in open orders (01 2D, main store; the empty
// token id is the base coin); 0 when absent or unreadable.
BigInt GetTokenLockedBalance(const LevelDB& main, std::string_view tokenId,
                             const AddressCoin& addr);

}  // namespace wuzo_chain::mining
