#pragma once

// BIP-32 nodes of a mnemonic along the five BIP-44 levels, each derived once and kept under its
// path text. The mnemonic and the kept nodes are secrets: they are cleared when the generator
// goes, which is as soon as the derivation that made it is done.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "keystore/secret/secret.h"
#include "platform/crypto/bip32.h"
#include "platform/error/error.h"
#include "utils/error.h"

namespace keystore::v2 {

using platform::crypto::Bip32Key;

// The derivation steps, replaceable so tests can count or refuse derivations.
struct Bip32Deriver {
  std::function<platform::error::Result<Bip32Key>(std::string_view seed)> master =
      platform::crypto::Bip32Master;
  std::function<platform::error::Result<Bip32Key>(const Bip32Key&, uint32_t)> child =
      platform::crypto::Bip32Child;
};

struct IndexKey {
  std::string path;
  Bip32Key key;
};

// Numbers are passed as they are derived: a hardened level passes 2^31 + n, and its path text
// shows that number ("m/2147483692'"); the apostrophes are part of the text only.
class KeyTreeGenerator {
 public:
  KeyTreeGenerator(std::string_view mnemonic, const Bip32Key& masterKey, Bip32Deriver deriver);
  KeyTreeGenerator(const KeyTreeGenerator&) = delete;
  KeyTreeGenerator& operator=(const KeyTreeGenerator&) = delete;
  ~KeyTreeGenerator() { secret::Wipe(masterKey); }

  // The BIP-39 seed of the mnemonic's bytes, unnormalised, with the passphrase.
  secret::Secret GetSeed() const;
  std::string_view GetMnemonic() const { return mnemonic.view(); }
  const std::string& GetPassphrase() const { return passphrase; }

  platform::error::Result<Bip32Key> GetMasterKey();
  platform::error::Result<Bip32Key> GetPurposeKey(uint32_t purpose);
  platform::error::Result<Bip32Key> GetCoinTypeKey(uint32_t purpose, uint32_t coinType);
  platform::error::Result<Bip32Key> GetAccountKey(uint32_t purpose, uint32_t coinType,
                                                  uint32_t account);
  platform::error::Result<Bip32Key> GetChangeKey(uint32_t purpose, uint32_t coinType,
                                                 uint32_t account, uint32_t change);
  platform::error::Result<IndexKey> GetIndexKey(uint32_t purpose, uint32_t coinType,
                                                uint32_t account, uint32_t change, uint32_t index);

  // One cache access each, under the lock.
  std::pair<Bip32Key, bool> getKey(const std::string& path);
  void setKey(const std::string& path, const Bip32Key& key);

 private:
  // The node at path: the cached one, or the child of parent at index, then cached.
  platform::error::Result<Bip32Key> Derive(
      const std::string& path, uint32_t index,
      const std::function<platform::error::Result<Bip32Key>()>& parent);

  secret::Secret mnemonic;
  std::string passphrase;
  Bip32Key masterKey;
  Bip32Deriver deriver_;
  std::mutex lock;
  std::map<std::string, secret::Secret> keys;  // each a Bip32Key
};

// 40017 and no generator when the seed's master key is invalid.
std::pair<std::unique_ptr<KeyTreeGenerator>, utils::ERROR> NewKeyTreeGeneratorByMnemonic(
    std::string_view mnemonic, Bip32Deriver deriver = {});

}  // namespace keystore::v2
