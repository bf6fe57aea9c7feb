#pragma once

// The wallet: an ordered set of keystores, the one in use, the imported private keys, and one
// record written whole through the host's store.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keystore/v2/config/check_hash.h"
#include "keystore/v2/keystore.h"
#include "keystore/v2/prks.h"
#include "keystore/v2/protobuf/wallet.rec.h"
#include "keystore/v2/store.h"
#include "utils/error.h"

namespace keystore::v2 {

struct KeystoreIndex {
  int64_t Index = 0;
  std::string Nickname;
};

struct KeystoreAllAddrList {
  int64_t KeystoreIndex = 0;
  std::string Nickname;
  std::vector<RecordRef> Addrs;  // the keystore's own entries
};

// Locks: the wallet's, then a keystore's, then the imported keys'. Operations that change the
// wallet publish its list and counters, keystores and imported keys publish their records, and a
// save assembles the latest of each under the save mutex alone: it never waits for a lock an
// operation may hold while it saves.
class Wallet {
 public:
  // A new, empty wallet.
  Wallet(std::string filepath, std::string addrPre, std::shared_ptr<Store> store);
  Wallet(const Wallet&) = delete;
  Wallet& operator=(const Wallet&) = delete;

  std::vector<KeystoreIndex> List() const;
  std::pair<std::shared_ptr<Keystore>, utils::ERROR> GetKeystore(int64_t index) const;
  std::pair<std::shared_ptr<Keystore>, utils::ERROR> GetKeystoreUse() const;
  int64_t GetUseKeystoreIndex() const;
  std::string GetFilePath() const { return filepath; }
  std::string GetAddrPre() const { return addrPre.Get(); }
  void SetStore(std::shared_ptr<Store> s);
  // Every keystore intact, and no stored round count above config::roundsMax.
  bool CheckIntact() const;
  std::vector<KeystoreAllAddrList> GetWalletAllAddrList() const;

  std::pair<std::shared_ptr<Keystore>, utils::ERROR> Use(int64_t index, std::string_view password);

  // Adding and importing: a keystore joins the wallet (and the stored record) only when it was
  // made whole; its index is consumed either way.
  std::pair<int64_t, utils::ERROR> AddKeystoreRand(std::string_view password);
  std::pair<int64_t, utils::ERROR> NewAddKeystore(std::string_view nickname,
                                                  std::string_view password,
                                                  std::string_view coinAddrPassword,
                                                  std::string_view netAddrPassword,
                                                  std::string_view dhPassword, int64_t coinAddrNum);
  // The index also with a failure.
  std::pair<int64_t, utils::ERROR> ImportMnemonic(std::string_view words, std::string_view nickname,
                                                  std::string_view password,
                                                  std::string_view coinAddrPassword,
                                                  std::string_view netAddrPassword,
                                                  std::string_view dhPassword);
  // −1 with a failure.
  std::pair<int64_t, utils::ERROR> ImportMnemonicMoreCoinAddr(
      std::string_view words, std::string_view nickname, std::string_view password,
      std::string_view coinAddrPassword, std::string_view netAddrPassword,
      std::string_view dhPassword, int64_t coinAddrNum);
  utils::ERROR ImportMnemonicEncry(std::string_view words, std::string_view nickname,
                                   std::string_view wordsPassword, std::string_view seedPassword,
                                   std::string_view coinAddrPassword,
                                   std::string_view netAddrPassword, std::string_view dhPassword);
  // The keystore keeps its index and place; its content changes only when the import succeeds.
  utils::ERROR ImportMnemonicCover(int64_t index, std::string_view words, std::string_view nickname,
                                   std::string_view password, std::string_view coinAddrPassword,
                                   std::string_view netAddrPassword, std::string_view dhPassword);
  utils::ERROR ImportMnemonicCoverMoreCoinAddr(int64_t index, std::string_view words,
                                               std::string_view nickname, std::string_view password,
                                               std::string_view coinAddrPassword,
                                               std::string_view netAddrPassword,
                                               std::string_view dhPassword, int64_t coinAddrNum);
  std::pair<std::vector<KeystoreAllAddrList>, utils::ERROR> DeleteKeystore(
      int64_t index, std::string_view password);

  // All or nothing. Every value moves only when the old password matched its own check value;
  // values under another password stay as they are.
  utils::ERROR ResetWalletPassword(std::string_view oldPwd, std::string_view newPwd);

  utils::ERROR Load();
  utils::ERROR Save();
  platform::error::Result<std::string> Proto() const;

  std::shared_ptr<Prks> GetPrks() const;
  std::shared_ptr<PrkCoinAddrs> GetPrkCoinAddrs() const;

  // Tunes the slow check values of keystores and imported keys this wallet makes.
  config::MonotonicClock CheckHashClock;
  // No operation reads or changes it.
  std::atomic<bool> CheckPwd{false};

 private:
  friend std::pair<std::unique_ptr<Wallet>, platform::error::Error> ParseWallet(
      std::string_view bytes);

  struct State {
    std::vector<std::shared_ptr<Keystore>> list;
    int64_t increment = 0;
    int64_t use = 0;
  };

  int64_t allocateIndexLocked();
  // A new keystore of this wallet under index, not yet in the list.
  std::shared_ptr<Keystore> newMember(int64_t index);
  // Puts ks in the map and the list and publishes; the wallet lock is held.
  void addLocked(const std::shared_ptr<Keystore>& ks);
  void publishLocked();
  std::vector<KeystoreAllAddrList> addrList(const std::vector<std::shared_ptr<Keystore>>& l) const;
  utils::ERROR cover(int64_t index, std::string_view words, std::string_view nickname,
                     std::string_view password, std::string_view coinAddrPassword,
                     std::string_view netAddrPassword, std::string_view dhPassword,
                     int64_t coinAddrNum);
  std::pair<std::shared_ptr<Keystore>, utils::ERROR> importNew(
      std::string_view words, std::string_view nickname, std::string_view password,
      std::string_view coinAddrPassword, std::string_view netAddrPassword,
      std::string_view dhPassword, int64_t coinAddrNum, int64_t& index);

  const std::string filepath;
  SharedText addrPre;
  mutable std::shared_mutex lock;
  // Guarded by lock.
  std::vector<std::shared_ptr<Keystore>> Keystore_;
  int64_t KeystoreIndexIncrement = 0;
  int64_t UseKeystore = 0;

  // Guards the map and the pointers below it, for readers that take no wallet lock.
  mutable std::mutex mapMu_;
  std::map<int64_t, std::shared_ptr<Keystore>> keystoreMap;
  std::shared_ptr<Store> store;
  std::shared_ptr<PrkCoinAddrs> PrkCoinAddrs_;
  std::shared_ptr<Prks> Prks_;

  mutable std::mutex stateMu_;
  std::shared_ptr<const State> state_;
  std::mutex saveMu_;
};

// A wallet of the record, with no path and no store.
std::pair<std::unique_ptr<Wallet>, platform::error::Error> ParseWallet(std::string_view bytes);

}  // namespace keystore::v2
