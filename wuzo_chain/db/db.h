#pragma once

// The chain node's two stores and the accessors over them. Each accessor takes the store it
// uses; ChainStores opens both under a node's data directory.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/v2/coin_address/address_coin.h"
#include "platform/bigint/bigint.h"
#include "wuzo_chain/db/leveldb/leveldb.h"

namespace platform::leveldb {
class MemEnv;
}
namespace wuzo_chain::protos {
class TxSwap;
class MultsignSet;
}  // namespace wuzo_chain::protos

namespace wuzo_chain::db {

using leveldb::LevelDB;
using platform::bigint::BigInt;
using platform::error::Error;
using platform::error::Result;
using AddressCoin = keystore::v2::coin_address::AddressCoin;

inline constexpr int LevelDbType = 0;
inline constexpr int LevelTempDbType = 1;

// The main store at DB_path and the temporary store at DB_path_temp under a data directory.
struct ChainStores {
  std::shared_ptr<leveldb::LevelDB> LevelDB;
  std::shared_ptr<leveldb::LevelDB> LevelTempDB;
  std::string swapPoolKey;

  // With memEnv the stores live in memory.
  static Result<std::unique_ptr<ChainStores>> Open(
      const std::string& dataDir, int cacheMiB,
      std::shared_ptr<platform::leveldb::MemEnv> memEnv = {});
  void Close();
};

struct TxItem {
  std::shared_ptr<AddressCoin> Addr;
  uint64_t Value = 0;
  uint16_t VoteType = 0;
  uint64_t LockupHeight = 0;
};

struct Erc20Info {
  std::string From, Address, Name, Symbol;
  uint8_t Decimals = 0;
  std::optional<BigInt> TotalSupply;
  int64_t Sort = 0;
};

struct Erc721Info {
  std::string From, Name, Address;
  std::optional<BigInt> TotalSupply;
};
using Erc1155Info = Erc721Info;

// Address binds, temporary store.
Error SaveAddressBind(LevelDB& temp, std::string_view first, std::string_view second);
bool CheckAddressBind(const LevelDB& temp, std::string_view first, std::string_view second);
Error RemAddressBind(LevelDB& temp, std::string_view first, std::string_view second);

// Spendable balances, temporary store. A balance above the total supply is recorded only as
// the large-balance marker, a key without a value that Has sees.
std::pair<std::shared_ptr<TxItem>, uint64_t> GetNotSpendBalance(const LevelDB& temp,
                                                                const AddressCoin& addr);
std::vector<TxItem> GetNotSpendBalances(const LevelDB& temp, const std::vector<AddressCoin>& addrs);
Error SetNotSpendBalance(LevelDB& temp, const AddressCoin& addr, uint64_t value);
Error SetNotSpendBalances(LevelDB& temp, const std::map<std::string, uint64_t>& balances);
std::string AddrValueBigKey(const AddressCoin& addr);

// Highest block, main store.
Error SaveHighstBlock(LevelDB& main, uint64_t height);
uint64_t GetHighstBlock(const LevelDB& main);

// Transaction to block, temporary store.
Result<std::shared_ptr<std::string>> GetTxToBlockHash(const LevelDB& temp, std::string_view txid);

// Contract count, main store. The stored count has no sign: a decrement below zero fails and
// stores nothing.
BigInt GetContractCount(const LevelDB& main);
Error SetContractCount(LevelDB& main, const BigInt& count);
Error IncContractCount(LevelDB& main, const BigInt& delta);
Error DecContractCount(LevelDB& main, const BigInt& delta);
extern const Error ErrContractCountNegative;

// Token contract information, main store.
Error SaveErc20Info(LevelDB& main, const Erc20Info& info);
Erc20Info GetErc20Info(const LevelDB& main, std::string_view address);
Error SaveErc721Info(LevelDB& main, const Erc721Info& info);
Error SaveErc1155Info(LevelDB& main, const Erc1155Info& info);

// Swap promise pool, temporary store: each entry is committed by itself at once.
Error SaveSwapTxProm(LevelDB& temp, std::string_view swapPoolKey, const protos::TxSwap& tx);
std::vector<protos::TxSwap> LoadSwapTxPromPool(const LevelDB& temp, std::string_view swapPoolKey);

// Freeze marks, temporary store: an address is frozen while its mark exists; a store error reads
// as not frozen.
bool CheckAddressFrozenStatus(const LevelDB& temp, const AddressCoin& addr);

// Multi-signature key sets, main store: false when none is stored or it does not decode.
std::pair<protos::MultsignSet, bool> GetMultsignAddrSet(const LevelDB& main,
                                                        const AddressCoin& multAddr);

}  // namespace wuzo_chain::db
