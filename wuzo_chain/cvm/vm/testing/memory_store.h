#pragma once

// An external store held in memory, with an undo journal for snapshots.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "wuzo_chain/cvm/common/chain_settings.h"
#include "wuzo_chain/cvm/vm/storage/external.h"

namespace wuzo_chain::cvm::vm::testing {

using common::cvmutils::Int;
using keystore::v2::coin_address::AddressCoin;
using platform::error::Error;
using platform::error::Result;

class MemoryStore : public storage::IExternalStorage {
 public:
  explicit MemoryStore(common::ChainSettings& settings) : settings_(settings) {}

  struct Account {
    Int balance;
    environment::SharedCode code;
    Int codeHash;  // of code, 0 without code
    uint64_t nonce = 0;
    bool suicided = false;
  };

  // Set-up and inspection for tests.
  uint32_t blockVersion = 0;
  std::map<std::string, Int> blockHashes;  // by slot-key form of the number
  // When set, every Load fails with this error.
  Error loadError;
  // Counts the external reads, to show what the caches spare.
  int loads = 0;
  int codeReads = 0;

  Account& At(const AddressCoin& addr) { return accounts_[Key(addr)]; }
  const std::map<std::string, Account>& Accounts() const { return accounts_; }
  // The slot's value as stored, 0 when never written.
  Int Slot(const AddressCoin& addr, const std::string& slotKey) const;
  // The sum of all balances, to show that no coin is made or lost.
  platform::bigint::BigInt TotalBalance() const;
  // A fresh address from a seed (the text hashed into the 20 bytes).
  AddressCoin NewAddress(std::string_view seed);
  // Installs code at an address.
  void Deploy(const AddressCoin& addr, std::vector<uint8_t> code);

  void AddBalance(const AddressCoin& addr, const Int& value) override;
  bool CanTransfer(const AddressCoin& from, const AddressCoin& to, const Int& amount) override;
  AddressCoin CreateAddress(const AddressCoin& caller, const environment::Transaction& tx,
                            int32_t addrType) override;
  AddressCoin CreateAddressV1(const AddressCoin& caller, const AddressCoin& address,
                              const environment::Transaction& tx, int32_t addrType) override;
  AddressCoin CreateFixedAddress(const AddressCoin& caller, const Int* salt,
                                 const environment::Transaction& tx, int32_t addrType) override;
  AddressCoin CreateFixedAddressV1(const AddressCoin& caller, const AddressCoin& address,
                                   const Int& salt, const environment::Transaction& tx,
                                   int32_t addrType, std::span<const uint8_t> codeHash) override;
  Result<Int> GetBalance(const AddressCoin& addr) override;
  Result<Int> GetBlockHash(const Int& number) override;
  Result<environment::SharedCode> GetCode(const AddressCoin& addr) override;
  Result<Int> GetCodeHash(const AddressCoin& addr) override;
  Result<Int> GetCodeSize(const AddressCoin& addr) override;
  uint32_t GetCurrentBlockVersion() override { return blockVersion; }
  Result<Int> Load(const AddressCoin& addr, const std::string& slotKey) override;
  void SetCode(const AddressCoin& addr, const environment::SharedCode& code) override;
  void Store(const AddressCoin& addr, const std::string& slotKey, const Int& value) override;
  void SubBalance(const AddressCoin& addr, const Int& value) override;
  void Suicide(const AddressCoin& addr) override;
  int Snapshot() override { return static_cast<int>(journal_.size()); }
  void RevertToSnapshot(int id) override;

 private:
  static std::string Key(const AddressCoin& addr) {
    return std::string(addr.Bytes().begin(), addr.Bytes().end());
  }
  // Records the account's state before a change, so that a revert can restore it.
  Account& Touch(const AddressCoin& addr);
  AddressCoin FromHash(std::span<const uint8_t> digest);

  common::ChainSettings& settings_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, std::map<std::string, Int>> slots_;  // by account key
  // Each entry restores one account, or one slot when slot is set, to what it was (absent when
  // it did not exist).
  struct Undo {
    std::string key;
    bool existed;
    Account before;
    bool slot = false;
    std::string slotKey;
    Int slotBefore;
  };
  std::vector<Undo> journal_;
};

}  // namespace wuzo_chain::cvm::vm::testing
