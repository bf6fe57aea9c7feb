#pragma once

// A keystore: one BIP-39 seed under its password, with the key records derived from it (own-coin
// addresses, network and key-agreement keys, other-coin addresses).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "keystore/bip39/bip39.h"
#include "keystore/v2/coin_address/address_interface.h"
#include "keystore/v2/coin_address_info.h"
#include "keystore/v2/config/check_hash.h"
#include "keystore/v2/open.h"
#include "keystore/v2/protobuf/wallet.rec.h"
#include "keystore/v2/store.h"
#include "utils/error.h"

namespace keystore::v2 {

namespace coin_address {
class AddressSOLBuilder;
}

class Wallet;
class Prks;
class PrkCoinAddrs;

using RecordRef = std::shared_ptr<CoinAddressInfo>;
using AddrBytes = std::vector<uint8_t>;

// The fields below are guarded by lock. Operations that change them hold it exclusively and, once
// the change is in place, publish the keystore's encoded form; saving reads only what was
// published, so a save never waits for a keystore.
class Keystore {
 public:
  // Not owned; while set, its path and prefix are the keystore's and saving saves the wallet.
  Wallet* wallet = nullptr;
  std::string filepath;
  std::string addrPre;
  int64_t KeystoreIndex = 0;
  std::string Nickname;
  std::string CryptedSeed;
  std::string Salt;
  std::string CheckHash;
  uint64_t Rounds = 0;
  SharedSecret CheckHashTemp;
  uint64_t RoundsTemp = 1;
  mutable std::shared_mutex lock;
  std::shared_ptr<const bip39::WordList> MnemonicLang;
  std::vector<RecordRef> Addrs;
  std::map<std::string, RecordRef> addrMap;  // address bytes as text
  std::vector<RecordRef> NetAddrs;
  std::vector<RecordRef> DHAddrs;
  std::vector<RecordRef> AddrsOther;
  std::map<std::string, RecordRef> addrOtherMap;  // "%s_%d" of coin name and index
  std::shared_ptr<Store> store;
  uint64_t Version = 0;
  // The clock that tunes the slow check value when a seed is set; empty is the steady clock.
  config::MonotonicClock CheckHashClock;

  Keystore() = default;
  Keystore(const Keystore&) = delete;
  Keystore& operator=(const Keystore&) = delete;

  // Seeding. None of them changes the keystore unless it succeeds: a new seed and its records are
  // built apart and put in place at once, then saved once.
  utils::ERROR CreateRand(std::string_view nickname, std::string_view password,
                          std::string_view coinAddrPassword, std::string_view netAddrPassword,
                          std::string_view dhPassword, int64_t coinAddrNum);
  utils::ERROR ImportMnemonic(std::string_view words, std::string_view nickname,
                              std::string_view password, std::string_view coinAddrPassword,
                              std::string_view netAddrPassword, std::string_view dhPassword);
  utils::ERROR ImportMnemonicMoreCoinAddr(std::string_view words, std::string_view nickname,
                                          std::string_view password,
                                          std::string_view coinAddrPassword,
                                          std::string_view netAddrPassword,
                                          std::string_view dhPassword, int64_t coinAddrNum);
  utils::ERROR ImportMnemonicEncry(std::string_view words, std::string_view nickname,
                                   std::string_view wordsPassword, std::string_view seedPassword,
                                   std::string_view coinAddrPassword,
                                   std::string_view netAddrPassword, std::string_view dhPassword);

  std::pair<std::string, utils::ERROR> ExportMnemonic(std::string_view pwd);
  std::pair<std::string, utils::ERROR> ExportMnemonicEncry(std::string_view seedPassword,
                                                           std::string_view wordsPassword);
  platform::error::Result<bool> CheckSeedPassword(std::string_view password);
  // The check value's length fits the seed, and its round count is one the key store writes.
  bool CheckIntact() const;
  utils::ERROR UpdateSeedPwd(std::string_view oldpwd, std::string_view newpwd);
  utils::ERROR UpdateKeystoreNickname(std::string_view nickname, std::string_view pwd);
  // "cn" or "en"; not stored.
  void SetLang(std::string_view lan);
  std::string GetFilePath() const;
  std::string GetAddrPre() const;
  Wallet* GetWallet() const { return wallet; }
  std::tuple<std::string, std::string, utils::ERROR> Decrypt(std::string_view pwd,
                                                             CoinAddressInfo& record);

  // Own-coin addresses.
  std::pair<AddrBytes, utils::ERROR> CreateCoinAddr(std::string_view nickname,
                                                    std::string_view seedPassword,
                                                    std::string_view coinAddrPassword);
  std::pair<RecordRef, utils::ERROR> GetCoinAddrInfo(const AddrBytes& address,
                                                     std::string_view password);
  RecordRef FindCoinAddr(const coin_address::AddressInterface& address) const;
  std::vector<CoinAddressInfo> GetCoinAddrAll() const;
  std::pair<RecordRef, utils::ERROR> GetZeroAddress() const;
  // (address text, "0x" public key hex, private key text, result)
  std::tuple<std::string, std::string, std::string, utils::ERROR> GetCoinAddrKeyByIndex(
      std::string_view password, uint32_t addressIndex);
  utils::ERROR UpdateCoinAddrNickname(const AddrBytes& address, std::string_view password,
                                      std::string_view nickname);
  utils::ERROR UpdateCoinAddrPwd(const AddrBytes& address, std::string_view oldPassword,
                                 std::string_view newPassword);
  utils::ERROR ConvertOldVersionAddress(int64_t index, std::string_view pwd);
  utils::ERROR ConvertNewVersionAddress(int64_t index, std::string_view pwd);

  // Network and key-agreement keys; each operation uses the last record of its list.
  std::pair<AddrBytes, utils::ERROR> CreateNetAddr(std::string_view seedPassword,
                                                   std::string_view netPassword);
  std::vector<CoinAddressInfo> GetNetAddrAll() const;
  std::pair<CoinAddressInfo, utils::ERROR> GetNetAddrInfo(std::string_view password);
  utils::ERROR UpdateNetAddrPwd(std::string_view oldPassword, std::string_view newPassword);
  // (public key 32 bytes, private key 64 bytes, result)
  std::tuple<std::string, std::string, utils::ERROR> GetNetAddrKeyPair(std::string_view password);
  std::pair<std::string, utils::ERROR> GetPwdByPrk(std::string_view prk);
  std::pair<RecordRef, utils::ERROR> CreateDHKey(std::string_view seedPassword,
                                                 std::string_view dhKeyPassword);
  std::vector<CoinAddressInfo> GetDHAddrInfoAll() const;
  std::pair<CoinAddressInfo, utils::ERROR> GetDHAddrInfo(std::string_view password);
  utils::ERROR UpdateDHKeyPwd(std::string_view oldPassword, std::string_view newPassword);
  std::pair<KeyPair, utils::ERROR> GetDhAddrKeyPair(std::string_view password);

  // Other-coin addresses, found by coin name and index.
  std::pair<RecordRef, utils::ERROR> CreateAddressCoinType(std::string_view nickname,
                                                           std::string_view seedPassword,
                                                           std::string_view coinAddrPassword,
                                                           std::string_view coinName,
                                                           uint32_t addressIndex);
  // (address text, "0x" public key hex, the coin's private key text, result)
  std::tuple<std::string, std::string, std::string, utils::ERROR> GetAddressKeyCoinType(
      std::string_view password, std::string_view coinName, uint32_t addressIndex);
  utils::ERROR UpdateCoinTypeAddressNickname(std::string_view coinName, uint32_t index,
                                             std::string_view password, std::string_view nickname);
  utils::ERROR UpdateCoinTypeAddressPwd(std::string_view coinName, uint32_t index,
                                        std::string_view oldPassword, std::string_view newPassword);

  // The stored record. Load reads the keystore's own store.
  utils::ERROR Load();
  utils::ERROR Save();
  platform::error::Result<std::string> Proto() const;
  protobuf::Keystore Conver() const;

  // The last published record; what a save of this keystore writes.
  std::shared_ptr<const protobuf::Keystore> published() const;

 private:
  friend class CoinAddressInfo;
  friend class Wallet;
  friend class PrkCoinAddrs;
  friend std::pair<std::unique_ptr<Wallet>, platform::error::Error> ParseWallet(
      std::string_view bytes);
  friend std::shared_ptr<Keystore> newKeystore(std::string_view addrPre);
  friend std::pair<std::shared_ptr<Keystore>, platform::error::Error> ConverProtoKeystore(
      const protobuf::Keystore& rec);
  friend std::pair<std::shared_ptr<Keystore>, utils::ERROR> NewKeystoreRand(
      Wallet* wallet, std::string_view password);

  struct Passwords {
    std::string_view nickname, password, coinAddrPassword, netAddrPassword, dhPassword;
  };

  // The seed password's key; the lock is held (shared is enough) or the keystore is private.
  platform::error::Result<secret::Secret> openSeedKeyLocked(std::string_view password);
  // As CheckSeedPassword: the code for a failed check, 0 on a match.
  utils::ERROR checkSeedLocked(std::string_view password);
  std::pair<secret::Secret, utils::ERROR> exportMnemonic(std::string_view pwd);
  std::pair<secret::Secret, utils::ERROR> seedOf(std::string_view pwd);
  // The seed under key, the seed password's: refused with 40007 unless it makes this keystore's
  // records again (seedBelongsLocked). A seed that passed is not checked again while its
  // ciphertext and salt stay as they were.
  std::pair<secret::Secret, utils::ERROR> openSeedLocked(std::string_view key);
  // The network key of seed's chain opens the network record's escrow to a password under which
  // that record holds the key's public half; failing that, or without such a record, the key
  // tree of seed's words gives the first own-coin address. A keystore with neither has nothing
  // to check a seed against.
  bool seedBelongsLocked(std::string_view seed) const;

  // A keystore with this one's wallet, paths, prefix, index, store, word list and version, and
  // nothing else: where a new seed is built.
  std::unique_ptr<Keystore> freshLike() const;
  // Seeds this (private) keystore; nothing is saved.
  utils::ERROR initBySeed(std::string_view seed, const Passwords& p, int64_t coinAddrNum);
  utils::ERROR initRand(const Passwords& p, int64_t coinAddrNum);
  utils::ERROR importWords(std::string_view words, const Passwords& p, int64_t coinAddrNum);
  utils::ERROR importWordsEncry(std::string_view words, std::string_view wordsPassword,
                                const Passwords& p);
  // Takes over the seed, check values and records of fresh, under the lock, and publishes.
  void adopt(Keystore& fresh);
  // Seeds a fresh copy with build, then adopts and saves it (save false: only adopts).
  utils::ERROR seedAndAdopt(const std::function<utils::ERROR(Keystore&)>& build, bool save);

  std::pair<RecordRef, utils::ERROR> buildCoinAddrByCoinType(
      const coin_address::CoinTypeAddressFactoryInterface& builder, std::string_view nickname,
      std::string_view seedPassword, std::string_view coinAddrPassword, std::string_view coinName,
      uint32_t coinType, uint32_t index);
  // Solana keys come from the words along a hardened path, not from the key tree.
  std::pair<RecordRef, utils::ERROR> buildSolCoinAddrByCoinType(
      const coin_address::AddressSOLBuilder& builder, std::string_view nickname,
      std::string_view seedPassword, std::string_view coinAddrPassword, std::string_view coinName,
      uint32_t coinType, uint32_t index);
  // The other-coin record of the pair, checked against password; the lock is held.
  std::pair<RecordRef, utils::ERROR> otherCheckedLocked(std::string_view coinName, uint32_t index,
                                                        std::string_view password);
  std::pair<AddrBytes, utils::ERROR> createCoinAddrLocked(std::string_view nickname,
                                                          std::string_view seedPassword,
                                                          std::string_view coinAddrPassword);
  // The record password's key and check values and the chain key of chainIndex.
  struct ChainStart {
    secret::Secret key;
    std::string check;
    secret::Secret quick, chainKey;
  };
  std::pair<ChainStart, utils::ERROR> chainStartLocked(std::string_view seedPassword,
                                                       std::string_view password,
                                                       uint64_t chainIndex);
  std::pair<RecordRef, utils::ERROR> buildNetAddrByHkdfChain(std::string_view seedPassword,
                                                             std::string_view netPassword);
  std::pair<RecordRef, utils::ERROR> buildDHAddrByHkdfChain(std::string_view seedPassword,
                                                            std::string_view dhPassword);
  std::pair<RecordRef, utils::ERROR> newNetRecordLocked(std::string_view seedPassword,
                                                        std::string_view netPassword);
  std::pair<RecordRef, utils::ERROR> newDHRecordLocked(std::string_view seedPassword,
                                                       std::string_view dhPassword);
  std::pair<RecordRef, utils::ERROR> lastChecked(const std::vector<RecordRef>& list,
                                                 std::string_view password, uint64_t wrongCode);

  // The check value fits the seed, and no check can take more than config::roundsMax rounds.
  bool intactLocked() const;
  // Publishes the current record; the lock is held exclusively or the keystore is private.
  void publishLocked();
  // Points every record at this keystore and rebuilds both maps from the lists.
  void relinkLocked();

  // Salt and CryptedSeed of the last seed that was checked, or made here.
  SharedText seedChecked_;
  mutable std::mutex pubMu_;
  std::shared_ptr<const protobuf::Keystore> published_;
  std::mutex saveMu_;  // a keystore of no wallet writes its store one save at a time
};

// A keystore with the defaults: the prefix, English words, empty lists and maps, RoundsTemp 1.
std::shared_ptr<Keystore> newKeystore(std::string_view addrPre);

// A new keystore of the wallet seeded from random entropy, the password in every role, one
// own-coin address; it is returned also on failure. It is not yet in the wallet's list.
std::pair<std::shared_ptr<Keystore>, utils::ERROR> NewKeystoreRand(Wallet* wallet,
                                                                   std::string_view password);

// The own coin's address bytes of a public key, in the form config::ShortAddress selects.
std::pair<AddrBytes, utils::ERROR> BuildAddr(std::string_view pre, std::span<const uint8_t> puk);

// A keystore of the stored record, its records linked to it and its maps filled; no wallet.
std::pair<std::shared_ptr<Keystore>, platform::error::Error> ConverProtoKeystore(
    const protobuf::Keystore& rec);
std::pair<std::shared_ptr<Keystore>, platform::error::Error> ParseKeystore(std::string_view bytes);

// "%s_%d" of the record's coin name and index.
std::string OtherKey(const CoinAddressInfo& r);
std::string BytesKey(const AddrBytes& b);

}  // namespace keystore::v2
