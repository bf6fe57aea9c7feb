/*
 * Gives transaction code a complete environment that a test can prepare and inspect by hand. Node
 * opens the stores and fills a TxEnv with raw pointers to its own members; the code under test
 * works through env, while the test sets inputs and reads records on the same objects. Node must
 * therefore outlive anything that uses its env. The area and the chain guard their records with a
 * mutex, but the key store and the history have none, so those two need outside ordering when
 * threads share them.
 */
#pragma once

// Stand-ins for a node's neighbours in the mining tests: a key store holding chosen keys, an
// overlay area recording its multicasts, a chain with pools that record what they get, a
// contract machine answering from a table, and a balance history that keeps its items.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keystore/adapter/crypto/crypto.h"
#include "platform/crypto/ed25519.h"
#include "platform/leveldb/engine.h"
#include "wuzo_chain/config/config.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining::testing {

using keystore::adapter::AddressInfo;
using keystore::adapter::AddressInfoRef;
using keystore::adapter::Bytes;

// Only a view: the string behind it must outlive the span, so a named temporary must not be left
// behind it.
inline std::span<const uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A key pair from a one-byte seed pattern.
struct Key {
  platform::crypto::Ed25519KeyPair kp;
  explicit Key(uint8_t seed) {
    std::array<uint8_t, 32> s;
    // All 32 seed bytes get the same value, so equal seeds give equal keys and a test can rebuild
    // a key from its number.
    s.fill(seed);
    kp = platform::crypto::Ed25519FromSeed(s);
  }
  std::string Puk() const { return std::string(kp.publicKey.begin(), kp.publicKey.end()); }
  // Points into kp and is valid only while this Key lives, whereas Puk returns a copy.
  std::span<const uint8_t> Prk() const { return kp.privateKey; }
  std::string Sign(std::string_view msg) const {
    auto s = platform::crypto::Ed25519Sign(kp.privateKey, Span(msg));
    return std::string(s.begin(), s.end());
  }
};

class FakeKeystore : public keystore::adapter::KeystoreInterface {
 public:
  explicit FakeKeystore(std::string pre) : pre_(std::move(pre)) {}
  // Records the key and its address together, so that FindPuk and FindAddress agree. Adding a key
  // twice changes nothing.
  void AddPuk(const std::string& puk) {
    puks_.insert(puk);
    addrs_.insert(Addr(puk).Bytes());
  }
  // Computed from the prefix and the key alone, so it also works for keys that were never added.
  AddressCoin Addr(const std::string& puk) const {
    return keystore::adapter::crypto::BuildAddr(pre_, Span(puk));
  }

  std::pair<AddressInfoRef, bool> FindAddress(const AddressCoin& addr) override {
    auto info = std::make_shared<AddressInfo>();
    info->Addr = addr;
    // The info is non-null even for an unknown address; only the flag tells whether it is held.
    return {info, addrs_.count(addr.Bytes()) > 0};
  }
  // A key it does not hold answers with that key's address all the same.
  std::pair<AddressInfoRef, bool> FindPuk(std::span<const uint8_t> puk) override {
    std::string p(puk.begin(), puk.end());
    auto info = std::make_shared<AddressInfo>();
    info->Addr = Addr(p);
    return {info, puks_.count(p) > 0};
  }

  // The overrides from here on, apart from GetPukByAddr's flag, do not signal failure through an
  // error: they return empty values, null, zero or false. A caller that checks only the error will
  // go on with empty data.
  std::tuple<Bytes, Bytes, Error> CreateNetAddr(std::string_view, std::string_view) override {
    return {};
  }
  Result<std::string> ExportMnemonic(std::string_view) override { return std::string(); }
  std::vector<AddressInfoRef> GetAddr() override { return {}; }
  std::vector<AddressInfoRef> GetAddrAll() override { return {}; }
  AddressInfoRef GetCoinbase() override { return nullptr; }
  keystore::adapter::DHKeyPair GetDHKeyPair() override { return {}; }
  std::string GetFilePath() override { return {}; }
  // Ignores the password and hands out empty keys; tests that need to sign take the private key
  // from Key instead.
  std::tuple<Bytes, Bytes, Bytes, Error> GetKeyByAddr(const AddressCoin&,
                                                      std::string_view) override {
    return {};
  }
  std::tuple<Bytes, Bytes, Error> GetKeyByPuk(std::span<const uint8_t>, std::string_view) override {
    return {};
  }
  std::tuple<Bytes, Bytes, Error> GetNetAddr(std::string_view) override { return {}; }
  Result<AddressCoin> GetNewAddr(std::string_view, std::string_view) override {
    return AddressCoin();
  }
  Result<AddressCoin> GetNewAddrByName(std::string_view, std::string_view,
                                       std::string_view) override {
    return AddressCoin();
  }
  std::pair<Bytes, bool> GetPukByAddr(const AddressCoin&) override { return {}; }
  Result<int> ImportMnemonic(std::string_view, std::string_view, std::string_view, std::string_view,
                             std::string_view) override {
    return 0;
  }
  Error ResetWalletPassword(std::string_view, std::string_view) override { return {}; }
  Result<bool> UpdateAddrPwd(std::string_view, std::string_view, std::string_view) override {
    return false;
  }
  Result<bool> UpdateNetAddrPwd(std::string_view, std::string_view) override { return false; }
  Result<bool> UpdatePwd(std::string_view, std::string_view) override { return false; }

 private:
  std::string pre_;
  std::set<std::string> puks_;
  std::set<std::vector<uint8_t>> addrs_;
};

class FakeArea : public services::Area {
 public:
  explicit FakeArea(FakeKeystore* ks) : ks_(ks) {}
  keystore::adapter::KeystoreInterface* Keystore() override { return ks_; }
  // Keeps the messages in the order they take the lock and reports success for each. Read sent
  // under mu while other threads may still send.
  Error SendMulticastMsg(uint64_t msgid, const std::string& content) override {
    std::lock_guard lock(mu);
    sent.emplace_back(msgid, content);
    return Error();
  }
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::string>> sent;

 private:
  FakeKeystore* ks_;
};

// One object plays the chain and both of its managers, so the getters return itself. The two AddTx
// overloads are told apart by the step argument and fill separate lists.
class FakeChain : public services::Chain,
                  public services::TransactionManager,
                  public services::TransactionSwapManager {
 public:
  uint64_t CurrentBlock() override { return height; }
  services::TransactionManager& GetTransactionManager() override { return *this; }
  services::TransactionSwapManager& GetTransactionSwapManager() override { return *this; }
  Error AddTx(TxRef tx) override {
    // Called before the lock is taken, so the callback may call Added without deadlock, and it
    // does not yet find this transaction in the list.
    if (onAdd) onAdd(tx);
    std::lock_guard lock(mu);
    added.push_back(std::move(tx));
    return Error::New("the pool's answer is not looked at");
  }
  bool ExistTxByAddrTxid(TxItr& tx) override {
    int now = ++inExist;
    int seen = maxInExist.load();
    // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once
    // the stored value is at least now. Two overlapping checks get 1 and 2 and leave 2; checks
    // that run one after another leave 1.
    while (now > seen && !maxInExist.compare_exchange_weak(seen, now)) {
    }
    bool found;
    {
      std::lock_guard lock(mu);
      found = pending.count(tx.GetHash()) > 0;
      exists++;
    }
    std::this_thread::yield();  // gives an overlapping check the chance to show itself
    --inExist;
    return found;
  }
  // Reports success, unlike the other overload, whose error comes back even though the transaction
  // was recorded.
  Error AddTx(TxRef swap, int step) override {
    std::lock_guard lock(mu);
    swaps.emplace_back(std::move(swap), step);
    return Error();
  }
  size_t Added() {
    std::lock_guard lock(mu);
    return added.size();
  }

  std::atomic<uint64_t> height{0};
  std::atomic<int> inExist{0}, maxInExist{0};
  int exists = 0;  // guarded by mu
  // Not guarded by mu, so set it before other threads can add transactions.
  std::function<void(const TxRef&)> onAdd;
  std::mutex mu;
  // Hashes the existence check reports as known. The test fills it; AddTx does not, so an added
  // transaction is not found here by itself.
  std::set<std::string> pending;
  std::vector<TxRef> added;
  std::vector<std::pair<TxRef, int>> swaps;
};

class FakeHistory : public services::BalanceHistory {
 public:
  Error Add(const services::HistoryItem& item) override {
    items.push_back(item);
    return Error();
  }
  std::vector<services::HistoryItem> items;
};

// Two in-memory stores and an environment over them and the stand-ins.
struct Node {
  std::shared_ptr<platform::leveldb::MemEnv> memEnv = std::make_shared<platform::leveldb::MemEnv>();
  std::unique_ptr<db::ChainStores> stores;
  config::NodeSettings settings;
  FakeKeystore keystore;
  FakeArea area{&keystore};
  FakeChain chain;
  FakeHistory history;
  TxEnv env;

  // Static because it runs in the initializer list, before settings exists; everything but the
  // prefix keeps its default.
  static config::NodeSettingsInit Init(const std::string& pre) {
    config::NodeSettingsInit i;
    i.addrPre = pre;
    return i;
  }
  explicit Node(const std::string& pre = "WZ") : settings(Init(pre)), keystore(pre) {
    (void)config::Init();
    // The path lies inside this node's own memEnv, so several nodes can use the same name without
    // sharing data.
    stores = std::move(*db::ChainStores::Open("/node", 0, memEnv));
    env.Settings = &settings;
    env.LevelDB = stores->LevelDB.get();
    env.LevelTempDB = stores->LevelTempDB.get();
    env.Area = &area;
    env.Chain = &chain;
    env.History = &history;
  }
  ~Node() { stores->Close(); }
};

}  // namespace wuzo_chain::mining::testing
