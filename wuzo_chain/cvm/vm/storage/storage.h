#pragma once

// The machine-side storage of one frame: every write goes on to the external store at once, and
// the frame's results are recorded in its result caches. Reads of code, code sizes, code hashes
// and block hashes are cached for the frame's lifetime.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "wuzo_chain/cvm/common/chain_settings.h"
#include "wuzo_chain/cvm/vm/environment/context.h"
#include "wuzo_chain/cvm/vm/storage/external.h"
#include "wuzo_chain/cvm/vm/storage/result_cache.h"

namespace wuzo_chain::cvm::vm::storage {

extern const Error ErrStorageNotInitialized;

struct readOnlyCache {
  CodeCache Code;
  Cache CodeSize;
  Cache CodeHash;
  Cache BlockHash;
};

class Storage {
 public:
  // settings gives the address prefix; both outlive the storage.
  Storage(IExternalStorage* external, common::ChainSettings& settings);

  Result<Int> SLoad(const AddressCoin& address, const Int& slot);
  void SStore(const AddressCoin& address, const Int& slot, const Int& value);
  void Log(const AddressCoin& address, std::vector<std::vector<uint8_t>> topics,
           std::vector<uint8_t> data, std::shared_ptr<const environment::Context> context);
  // Adds (or, with neg, subtracts) value to the address's running difference, unwrapped, and
  // moves the balance in the external store.
  void BalanceModify(const AddressCoin& address, const Int& value, bool neg);
  void Destruct(const AddressCoin& address);

  Result<environment::SharedCode> GetCode(const AddressCoin& address);
  Result<Int> GetCodeSize(const AddressCoin& address);
  Result<Int> GetCodeHash(const AddressCoin& address);
  Result<Int> GetBlockHash(const Int& number);
  void SetCode(const AddressCoin& address, const environment::SharedCode& code);
  void SetCodeSize(const AddressCoin& address, const Int& size);
  void SetCodeHash(const AddressCoin& address, const Int& hash);

  AddressCoin CreateAddress(const AddressCoin& caller, const environment::Transaction& tx,
                            int32_t addrType);
  AddressCoin CreateAddressV1(const AddressCoin& caller, const AddressCoin& address,
                              const environment::Transaction& tx, int32_t addrType);
  AddressCoin CreateFixedAddress(const AddressCoin& caller, const Int* salt,
                                 const environment::Transaction& tx, int32_t addrType);
  AddressCoin CreateFixedAddressV1(const AddressCoin& caller, const AddressCoin& address,
                                   const Int& salt, const environment::Transaction& tx,
                                   int32_t addrType, std::span<const uint8_t> codeHash);
  bool CanTransfer(const AddressCoin& from, const AddressCoin& to, const Int& amount);
  uint32_t GetCurrentBlockVersion();
  Result<Int> Balance(const AddressCoin& address);

  void Transfer(const AddressCoin& from, const AddressCoin& to, const Int& amount);
  void SubBalance(const AddressCoin& address, const Int& value);
  void AddBalance(const AddressCoin& address, const Int& value);
  void InternalTx(const AddressCoin& contract, std::span<const uint8_t> txHash,
                  const AddressCoin& from, const AddressCoin& to, const Int& amount);

  // Forgets what the frame did and read, as a fresh storage would, for a frame used again. The
  // result caches are emptied in place when nothing else holds them. The kept address key
  // depends on the address alone.
  void Renew();

  const std::shared_ptr<ResultCache>& GetResultCache() const { return resultCache_; }
  IExternalStorage* ExternalStorage() const { return external_; }
  const readOnlyCache& ReadOnly() const { return readOnly_; }

 private:
  // The address's text form, the key of every per-address cache. A frame mostly touches its own
  // contract, so the last key is kept.
  const std::string& Key(const AddressCoin& address);

  std::shared_ptr<ResultCache> resultCache_;
  IExternalStorage* external_;
  readOnlyCache readOnly_;
  common::ChainSettings& settings_;
  AddressCoin lastAddress_;
  std::string lastKey_;
};

}  // namespace wuzo_chain::cvm::vm::storage
