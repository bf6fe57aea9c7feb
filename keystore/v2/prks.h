#pragma once

// A wallet's imported private keys (Prks) and the address entries kept for such keys
// (PrkCoinAddrs), each with a salt and check value of its own, apart from every keystore.

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keystore/v2/config/check_hash.h"
#include "keystore/v2/keystore.h"
#include "keystore/v2/open.h"
#include "keystore/v2/protobuf/wallet.rec.h"
#include "utils/error.h"

namespace keystore::v2 {

class Wallet;

struct PrkInfo {
  uint32_t Index = 0;
  std::string Nickname;
  std::string CryptedPrk;
};

// Guarded by lock; each change publishes the encoded record before it saves the wallet.
class Prks {
 public:
  Wallet* wallet = nullptr;
  std::string Salt;
  uint64_t Rounds = 0;
  uint64_t RoundsTemp = 1;
  std::string CheckHash;
  // Also the key of every imported key.
  SharedSecret CheckHashTemp;
  mutable std::shared_mutex lock;
  std::vector<std::shared_ptr<PrkInfo>> PrkList;
  std::map<uint32_t, std::shared_ptr<PrkInfo>> prkMap;
  config::MonotonicClock CheckHashClock;

  Prks() = default;
  Prks(const Prks&) = delete;
  Prks& operator=(const Prks&) = delete;

  std::pair<uint32_t, utils::ERROR> ImportPrk(std::string_view prkStr, std::string_view coinName,
                                              std::string_view password, std::string_view nickname);
  std::pair<std::string, utils::ERROR> DecryptPrkKey(uint32_t index, std::string_view password);
  utils::ERROR DelPrkKey(uint32_t index, std::string_view password);
  utils::ERROR UpdatePrkNickname(uint32_t index, std::string_view password,
                                 std::string_view nickname);
  platform::error::Result<bool> CheckPrksPassword(std::string_view password);

  protobuf::Prks Conver() const;
  std::shared_ptr<const protobuf::Prks> published() const;

 private:
  friend class Wallet;
  friend std::shared_ptr<Prks> ConverProtoPrks(Wallet* wallet, const protobuf::Prks* rec);
  friend std::shared_ptr<Prks> NewPrks(Wallet* wallet);
  // The key of password, which must match CheckHash; the lock is held (shared is enough).
  platform::error::Result<secret::Secret> openLocked(std::string_view password);
  // The imported key of p under key. Nothing but its form is stored beside it: a key of 64 bytes
  // must be an Ed25519 key in its stored form, else it is refused with 40007.
  std::pair<secret::Secret, utils::ERROR> openPrkLocked(const PrkInfo& p,
                                                        std::string_view key) const;
  // The entry of index after a password check, with the codes of the lookups.
  std::pair<std::shared_ptr<PrkInfo>, utils::ERROR> checkedLocked(uint32_t index,
                                                                  std::string_view password);
  void publishLocked();
  utils::ERROR save();

  mutable std::mutex pubMu_;
  std::shared_ptr<const protobuf::Prks> published_;
};

class PrkCoinAddrs {
 public:
  Wallet* wallet = nullptr;
  std::string Salt;
  uint64_t Rounds = 0;
  uint64_t RoundsTemp = 1;
  mutable std::shared_mutex lock;
  std::vector<RecordRef> Addrs;
  std::map<std::string, RecordRef> addrMap;  // "%s_%d" of coin name and index
  uint64_t Version = 0;
  // Carries Salt, Rounds and RoundsTemp for the entries' own operations.
  std::shared_ptr<Keystore> detached;

  PrkCoinAddrs() = default;
  PrkCoinAddrs(const PrkCoinAddrs&) = delete;
  PrkCoinAddrs& operator=(const PrkCoinAddrs&) = delete;

  protobuf::PrkCoinAddrs Conver() const;
  std::shared_ptr<const protobuf::PrkCoinAddrs> published() const;
  // No operation adds entries; whoever fills Addrs under the lock publishes them here.
  void publishLocked();

 private:
  friend class Wallet;
  friend std::shared_ptr<PrkCoinAddrs> ConverProtoPrkCoinAddrs(Wallet* wallet,
                                                               const protobuf::PrkCoinAddrs* rec);
  friend std::shared_ptr<PrkCoinAddrs> NewPrkCoinAddrs(Wallet* wallet);

  mutable std::mutex pubMu_;
  std::shared_ptr<const protobuf::PrkCoinAddrs> published_;
};

std::shared_ptr<Prks> NewPrks(Wallet* wallet);
std::shared_ptr<PrkCoinAddrs> NewPrkCoinAddrs(Wallet* wallet);

// Empty ones of the wallet when rec is null.
std::shared_ptr<Prks> ConverProtoPrks(Wallet* wallet, const protobuf::Prks* rec);
std::shared_ptr<PrkCoinAddrs> ConverProtoPrkCoinAddrs(Wallet* wallet,
                                                      const protobuf::PrkCoinAddrs* rec);

}  // namespace keystore::v2
