#pragma once

// What one frame did, kept per frame and merged into the parent's when a child succeeds.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "keystore/v2/coin_address/address_coin.h"
#include "wuzo_chain/cvm/common/cvmutils/cvm_int256.h"
#include "wuzo_chain/cvm/vm/environment/context.h"

namespace wuzo_chain::cvm::vm::storage {

using common::cvmutils::Int;
using keystore::v2::coin_address::AddressCoin;

using Cache = std::unordered_map<std::string, Int>;
using CodeCache = std::unordered_map<std::string, environment::SharedCode>;

// Slot values per address key.
class CacheUnderAddress {
 public:
  const Int* Get(const std::string& address, const std::string& key) const;
  void Set(const std::string& address, const std::string& key, const Int& value);

  std::unordered_map<std::string, Cache> m;
};

struct balance {
  AddressCoin Address;
  Int Balance;
};

struct Log {
  std::vector<std::vector<uint8_t>> Topics;  // 32 bytes each
  std::vector<uint8_t> Data;
  // The frame's context as it stood at the LOG; frames never change their context while they
  // run, so every log of a frame shares one copy.
  std::shared_ptr<const environment::Context> Context;
};

struct InternalTx {
  std::string TxHash, Contract, From, To, Value;

  // {"txHash":…,"contract":…,"from":…,"to":…,"value":…}
  std::string JSON() const;
};

using BalanceCache = std::unordered_map<std::string, balance>;
using LogCache = std::unordered_map<std::string, std::vector<Log>>;
using InternalTxCache = std::unordered_map<std::string, std::vector<InternalTx>>;

struct ResultCache {
  CacheUnderAddress CachedData;
  BalanceCache Balance;
  LogCache Logs;
  Cache Destructs;
  InternalTxCache InternalTxs;
};

// Merges a child's caches into its parent's: the child's slots replace the parent's whole map of
// each address the child touched.
void MergeResultCache(const ResultCache& src, ResultCache& to);
// The same, but slot by slot: the parent keeps its other slots of an address.
void MergeResultCache2211(const ResultCache& src, ResultCache& to);

// Lowercase hex of the minimal big-endian bytes; 0 gives "".
std::string SlotKey(const Int& slot);

}  // namespace wuzo_chain::cvm::vm::storage
