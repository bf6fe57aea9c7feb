#pragma once

// The version-1 key manager: BIP-44 secp256k1 keys of a mnemonic, each path derived once and
// kept under its text, whose private keys serve as Ed25519 seeds of old own-coin addresses. The
// sentence and every kept node are secrets, cleared when the manager goes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "keystore/bip39/bip39.h"
#include "keystore/secret/secret.h"
#include "keystore/v1/crypto/crypto.h"
#include "platform/crypto/bip32.h"
#include "platform/error/error.h"

namespace keystore::v1::derivation {

using platform::crypto::Bip32Key;

inline constexpr uint32_t Apostrophe = 0x80000000u;
inline constexpr uint32_t ZeroQuote = 0x80000000u;
inline constexpr uint32_t PurposeBIP44 = 44 + ZeroQuote;
inline constexpr uint32_t PurposeBIP49 = 49 + ZeroQuote;
inline constexpr uint32_t PurposeBIP84 = 84 + ZeroQuote;
inline constexpr size_t PublicKeyCompressedLength = 33;

struct BipKey {
  std::string path;
  platform::crypto::Bip32Key Bip32Key;

  // (address, Ed25519 public key 32 bytes, private key 64 bytes) of the key's private bytes.
  std::tuple<crypto::AddressCoin, std::vector<uint8_t>, std::vector<uint8_t>> CreateAddr(
      std::string_view AddrPre) const;
};

// A private child derivation; replaceable so tests can count derivations.
using ChildDeriver = std::function<platform::error::Result<Bip32Key>(const Bip32Key&, uint32_t)>;

class KeyManager {
 public:
  explicit KeyManager(std::string_view mnemonic, ChildDeriver child = platform::crypto::Bip32Child);
  KeyManager(const KeyManager&) = delete;
  KeyManager& operator=(const KeyManager&) = delete;

  // Purpose and coin type are passed hardened, the account plain (hardened here).
  platform::error::Result<BipKey> GetKey(uint32_t purpose, uint32_t coinType, uint32_t account,
                                         uint32_t change, uint32_t index);
  platform::error::Result<Bip32Key> GetChangeKey(uint32_t purpose, uint32_t coinType,
                                                 uint32_t account, uint32_t change);
  platform::error::Result<Bip32Key> GetAccountKey(uint32_t purpose, uint32_t coinType,
                                                  uint32_t account);
  platform::error::Result<Bip32Key> GetCoinTypeKey(uint32_t purpose, uint32_t coinType);
  platform::error::Result<Bip32Key> GetPurposeKey(uint32_t purpose);
  platform::error::Result<Bip32Key> GetMasterKey();
  // The BIP-39 seed of the sentence's bytes and the passphrase, 64 bytes.
  secret::Secret GetSeed() const;

  std::string_view Mnemonic() const { return mnemonic.view(); }
  // The cached path texts, in order.
  std::vector<std::string> CachedPaths();

 private:
  platform::error::Result<Bip32Key> Cached(
      const std::string& path, const std::function<platform::error::Result<Bip32Key>()>& derive);

  secret::Secret mnemonic;
  std::string passphrase;  // always empty
  ChildDeriver child_;
  std::mutex mux;  // guards keys, for one lookup or store at a time, never across a derivation
  std::map<std::string, secret::Secret> keys;  // each a Bip32Key
};

// Seeds is the entropy encrypted with key pwd and iv Salt; the sentence uses MnemonicLang.
platform::error::Result<std::unique_ptr<KeyManager>> GeneratePrivate(
    std::string_view Seeds, std::string_view pwd, std::string_view Salt,
    const bip39::WordList& MnemonicLang);

}  // namespace keystore::v1::derivation
