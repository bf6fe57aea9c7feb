#pragma once

// The store of account and contract state behind the machine. The chain's state implements it;
// tests use the in-memory one.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "keystore/v2/coin_address/address_coin.h"
#include "platform/error/error.h"
#include "wuzo_chain/cvm/common/cvmutils/cvm_int256.h"
#include "wuzo_chain/cvm/vm/environment/context.h"

namespace wuzo_chain::cvm::vm::storage {

using common::cvmutils::Int;
using keystore::v2::coin_address::AddressCoin;
using platform::error::Error;
using platform::error::Result;

class IExternalStorage {
 public:
  virtual ~IExternalStorage() = default;

  virtual void AddBalance(const AddressCoin& addr, const Int& value) = 0;
  virtual bool CanTransfer(const AddressCoin& from, const AddressCoin& to, const Int& amount) = 0;
  virtual AddressCoin CreateAddress(const AddressCoin& caller, const environment::Transaction& tx,
                                    int32_t addrType) = 0;
  // The address of a CREATE run by the contract at address; advances that contract's nonce.
  virtual AddressCoin CreateAddressV1(const AddressCoin& caller, const AddressCoin& address,
                                      const environment::Transaction& tx, int32_t addrType) = 0;
  // salt may be null: no salt.
  virtual AddressCoin CreateFixedAddress(const AddressCoin& caller, const Int* salt,
                                         const environment::Transaction& tx, int32_t addrType) = 0;
  virtual AddressCoin CreateFixedAddressV1(const AddressCoin& caller, const AddressCoin& address,
                                           const Int& salt, const environment::Transaction& tx,
                                           int32_t addrType, std::span<const uint8_t> codeHash) = 0;
  virtual Result<Int> GetBalance(const AddressCoin& addr) = 0;
  virtual Result<Int> GetBlockHash(const Int& number) = 0;
  // An error for a destroyed contract. The code is shared, not copied: a store hands out one
  // buffer per contract until the code changes.
  virtual Result<environment::SharedCode> GetCode(const AddressCoin& addr) = 0;
  // Keccak-256 of the code, 0 without code.
  virtual Result<Int> GetCodeHash(const AddressCoin& addr) = 0;
  virtual Result<Int> GetCodeSize(const AddressCoin& addr) = 0;
  // 220 turns slot-read caching off; 2211 and above select the slot-wise merge.
  virtual uint32_t GetCurrentBlockVersion() = 0;
  // The slot's value, 0 when never written.
  virtual Result<Int> Load(const AddressCoin& addr, const std::string& slotKey) = 0;
  virtual void SetCode(const AddressCoin& addr, const environment::SharedCode& code) = 0;
  virtual void Store(const AddressCoin& addr, const std::string& slotKey, const Int& value) = 0;
  virtual void SubBalance(const AddressCoin& addr, const Int& value) = 0;
  virtual void Suicide(const AddressCoin& addr) = 0;

  // A point to return to: RevertToSnapshot(id) undoes every change made since Snapshot gave id
  // (slots, balances, code, destructions, nonces). Ids of later snapshots become invalid.
  virtual int Snapshot() = 0;
  virtual void RevertToSnapshot(int id) = 0;
};

}  // namespace wuzo_chain::cvm::vm::storage
