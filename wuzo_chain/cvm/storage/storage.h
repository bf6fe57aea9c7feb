#pragma once

// The chain-side state behind the contract machine: one state object per account or contract,
// read from the node's stores on first use and written back by Commit. Every change is
// journalled, so a failed or reverted run can be undone before anything reaches the stores.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "wuzo_chain/cvm/common/chain_settings.h"
#include "wuzo_chain/cvm/vm/storage/external.h"
#include "wuzo_chain/db/leveldb/leveldb.h"
#include "wuzo_chain/protos/state_object.rec.h"

namespace wuzo_chain::cvm::storage {

using common::cvmutils::Int;
using db::leveldb::LevelDB;
using keystore::v2::coin_address::AddressCoin;
using platform::error::Error;
using platform::error::Result;
using protos::StateObject;

// A stored state object that does not decode.
extern const Error ErrBadStateObject;

// State objects by address text, shared by the states of one node. It holds committed state
// only: readers get copies.
class ObjectCache {
 public:
  std::optional<StateObject> Get(const std::string& addrText) const;
  void Put(const std::string& addrText, const StateObject& obj);
  // Replaces the entry only when one exists.
  void Refresh(const std::string& addrText, const StateObject& obj);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, StateObject> objs_;
};

// What a state runs on: the node's two opened stores and its settings.
struct Env {
  LevelDB* db = nullptr;      // main store
  LevelDB* dbTemp = nullptr;  // state store
  common::ChainSettings* settings = nullptr;
};

class Storage : public vm::storage::IExternalStorage {
 public:
  explicit Storage(const Env& env) : env_(env) {}
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  static std::unique_ptr<Storage> NewStorage(const Env& env);
  // Preloads the addresses in order: those the cache lacks are loaded and cached; the first one
  // the cache holds is taken from it (a copy, with balance and nonce read again from the
  // stores), and the rest are left to be loaded on first use.
  static std::unique_ptr<Storage> NewStorageWithCache(const Env& env, ObjectCache& globalCacheObj,
                                                      std::span<const AddressCoin> addresses);

  // A copy of the loaded object; never loads.
  std::optional<StateObject> GetCacheObj(const AddressCoin& address) const;
  void UpdateCacheObjBalance(const AddressCoin& address, const Int& value);
  void Refund(const AddressCoin& address, uint64_t gasLeft);
  // Writes every changed object, at most 10 at once, and clears the journal. With cache, the
  // cached copies of the objects written are refreshed. Refuses while Err() is set.
  void Commit(ObjectCache* cache = nullptr);
  // The first stored object that did not decode; the run that met it must fail.
  const Error& Err() const { return err_; }

  void AddBalance(const AddressCoin& addr, const Int& value) override;
  bool CanTransfer(const AddressCoin& from, const AddressCoin& to, const Int& amount) override;
  AddressCoin CreateAddress(const AddressCoin& caller, const vm::environment::Transaction& tx,
                            int32_t addrType) override;
  AddressCoin CreateAddressV1(const AddressCoin& caller, const AddressCoin& address,
                              const vm::environment::Transaction& tx, int32_t addrType) override;
  AddressCoin CreateFixedAddress(const AddressCoin& caller, const Int* salt,
                                 const vm::environment::Transaction& tx, int32_t addrType) override;
  AddressCoin CreateFixedAddressV1(const AddressCoin& caller, const AddressCoin& address,
                                   const Int& salt, const vm::environment::Transaction& tx,
                                   int32_t addrType, std::span<const uint8_t> codeHash) override;
  Result<Int> GetBalance(const AddressCoin& addr) override;
  Result<Int> GetBlockHash(const Int& number) override;
  Result<vm::environment::SharedCode> GetCode(const AddressCoin& addr) override;
  Result<Int> GetCodeHash(const AddressCoin& addr) override;
  Result<Int> GetCodeSize(const AddressCoin& addr) override;
  uint32_t GetCurrentBlockVersion() override { return 0; }
  Result<Int> Load(const AddressCoin& addr, const std::string& slotKey) override;
  void SetCode(const AddressCoin& addr, const vm::environment::SharedCode& code) override;
  // Bytes from a host, copied into a buffer of their own.
  void SetCode(const AddressCoin& addr, std::span<const uint8_t> code) {
    SetCode(addr, vm::environment::SharedCode(std::vector<uint8_t>(code.begin(), code.end())));
  }
  void SetCode(const AddressCoin& addr, const std::vector<uint8_t>& code) {
    SetCode(addr, vm::environment::SharedCode(code));
  }
  void Store(const AddressCoin& addr, const std::string& slotKey, const Int& value) override;
  void SubBalance(const AddressCoin& addr, const Int& value) override;
  void Suicide(const AddressCoin& addr) override;
  int Snapshot() override { return static_cast<int>(journal_.size()); }
  void RevertToSnapshot(int id) override;

  StateObject& getObj(const AddressCoin& address);
  std::pair<uint64_t, Error> getNonce(const AddressCoin& address) const;
  void setNonce(const AddressCoin& address, uint64_t nonce);

 private:
  // What one change replaced. A first touch has no object before it.
  struct Undo {
    std::string key;
    bool wasUp = false;
    std::optional<StateObject> before;  // the object without its slots; absent: made by the touch
    bool created = false;
    bool slot = false;
    std::string slotKey;
    std::optional<std::string> slotBefore;  // absent: the slot did not exist
    // Code is journalled only when it changes: the other entries leave it out, so that a
    // balance move of a large contract copies nothing.
    bool code = false;
    std::optional<std::string> codeBefore, codeHashBefore;
  };

  // The object, its change journalled and its address marked changed.
  StateObject& touch(const AddressCoin& address);
  void markUp(const std::string& key, bool wasUp);
  // The object read from the stores, or a new one when none is stored.
  StateObject loadObj(const AddressCoin& address, bool* stored);
  bool commitObject(const StateObject& obj);
  void balanceOp(const AddressCoin& addr, const Int& value, bool add);

  Env env_;
  std::unordered_map<std::string, StateObject> cacheObj_;
  std::set<std::string> upObj_;
  // Objects whose destruction is already in the stored contract count.
  std::set<std::string> destroyCounted_;
  std::vector<Undo> journal_;
  // The code of each object as handed to the machine, one buffer per object until it changes.
  std::unordered_map<std::string, vm::environment::SharedCode> codeRefs_;
  Error err_;
};

}  // namespace wuzo_chain::cvm::storage
