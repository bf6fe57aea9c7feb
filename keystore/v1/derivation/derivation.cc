/*
 * Turns encrypted entropy into a mnemonic sentence and derives BIP-32 keys from it.
 * GeneratePrivate decrypts, builds the sentence and makes the manager; GetKey then asks
 * GetChangeKey for its parent, and so on up to GetMasterKey, which starts from the seed. Each
 * level goes through Cached, so the climb ends at the first path already kept. CreateAddr takes
 * the finished key's private bytes as an Ed25519 seed for the address.
 */
#include "keystore/v1/derivation/derivation.h"

#include <fmt/format.h>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/pbkdf2.h"

namespace keystore::v1::derivation {

using platform::error::Fail;
using platform::error::Result;

std::tuple<crypto::AddressCoin, std::vector<uint8_t>, std::vector<uint8_t>> BipKey::CreateAddr(
    std::string_view AddrPre) const {
  auto kp = platform::crypto::Ed25519FromSeed(Bip32Key.key);
  // Clears the key pair on return; the two vectors are the caller's copies.
  secret::ScopedWipe wipe(kp);
  std::vector<uint8_t> pub(kp.publicKey.begin(), kp.publicKey.end());
  std::vector<uint8_t> prv(kp.privateKey.begin(), kp.privateKey.end());
  return {crypto::BuildAddr(AddrPre, pub), std::move(pub), std::move(prv)};
}

KeyManager::KeyManager(std::string_view mnemonic, ChildDeriver child)
    : mnemonic(mnemonic), child_(std::move(child)) {}

// Runs its 2048 rounds on each call; GetMasterKey asks for it only while "m" is not kept.
secret::Secret KeyManager::GetSeed() const {
  // Only an iteration count of 0 fails.
  return secret::Secret::Take(
      *platform::crypto::Pbkdf2HmacSha512(mnemonic.view(), "mnemonic" + passphrase, 2048, 64));
}

std::vector<std::string> KeyManager::CachedPaths() {
  std::lock_guard lock(mux);
  std::vector<std::string> out;
  for (const auto& [path, key] : keys) out.push_back(path);
  return out;
}

// Looks the path up and on a miss runs derive and keeps its key. A failed derive stores nothing,
// so the next call tries again.
Result<Bip32Key> KeyManager::Cached(const std::string& path,
                                    const std::function<Result<Bip32Key>()>& derive) {
  {
    // The lock ends with this block because derive comes back into Cached for the parent path, and
    // one thread cannot lock a std::mutex twice.
    std::lock_guard lock(mux);
    if (auto it = keys.find(path); it != keys.end()) return it->second.As<Bip32Key>();
  }
  auto key = derive();
  if (!key) return key;
  std::lock_guard lock(mux);
  // Two threads can both miss and derive the same path; the later store then replaces the earlier
  // one.
  keys.insert_or_assign(path, secret::Secret::Of(*key));
  return key;
}

Result<Bip32Key> KeyManager::GetMasterKey() {
  return Cached("m", [&] { return platform::crypto::Bip32Master(GetSeed().view()); });
}

Result<Bip32Key> KeyManager::GetPurposeKey(uint32_t purpose) {
  // The text drops the top bit and shows a quote instead: 0x8000002c becomes m/44'. The child
  // function gets the number as passed, so it must come hardened.
  return Cached(fmt::format("m/{}'", purpose & ~Apostrophe), [&]() -> Result<Bip32Key> {
    auto parent = GetMasterKey();
    if (!parent) return parent;
    // Clears this copy of the parent on the way out, after the child has been made; the kept one
    // stays.
    secret::ScopedWipe wipe(*parent);
    return child_(*parent, purpose);
  });
}

Result<Bip32Key> KeyManager::GetCoinTypeKey(uint32_t purpose, uint32_t coinType) {
  return Cached(fmt::format("m/{}'/{}'", purpose & ~Apostrophe, coinType & ~Apostrophe),
                [&]() -> Result<Bip32Key> {
                  auto parent = GetPurposeKey(purpose);
                  if (!parent) return parent;
                  secret::ScopedWipe wipe(*parent);
                  return child_(*parent, coinType);
                });
}

Result<Bip32Key> KeyManager::GetAccountKey(uint32_t purpose, uint32_t coinType, uint32_t account) {
  // The account prints as passed, while its child number gets the top bit added: 0 prints as 0'
  // and derives 0x80000000.
  return Cached(
      fmt::format("m/{}'/{}'/{}'", purpose & ~Apostrophe, coinType & ~Apostrophe, account),
      [&]() -> Result<Bip32Key> {
        auto parent = GetCoinTypeKey(purpose, coinType);
        if (!parent) return parent;
        secret::ScopedWipe wipe(*parent);
        return child_(*parent, account + Apostrophe);  // wraps modulo 2^32
      });
}

Result<Bip32Key> KeyManager::GetChangeKey(uint32_t purpose, uint32_t coinType, uint32_t account,
                                          uint32_t change) {
  return Cached(fmt::format("m/{}'/{}'/{}'/{}", purpose & ~Apostrophe, coinType & ~Apostrophe,
                            account, change),
                [&]() -> Result<Bip32Key> {
                  auto parent = GetAccountKey(purpose, coinType, account);
                  if (!parent) return parent;
                  secret::ScopedWipe wipe(*parent);
                  // No bit is added here: change 0 derives child 0, and its text has no quote.
                  return child_(*parent, change);
                });
}

Result<BipKey> KeyManager::GetKey(uint32_t purpose, uint32_t coinType, uint32_t account,
                                  uint32_t change, uint32_t index) {
  std::string path = fmt::format("m/{}'/{}'/{}'/{}/{}", purpose & ~Apostrophe,
                                 coinType & ~Apostrophe, account, change, index);
  auto key = Cached(path, [&]() -> Result<Bip32Key> {
    auto parent = GetChangeKey(purpose, coinType, account, change);
    if (!parent) return parent;
    secret::ScopedWipe wipe(*parent);
    return child_(*parent, index);
  });
  if (!key) return Fail(key.error());
  return BipKey{std::move(path), *key};
}

Result<std::unique_ptr<KeyManager>> GeneratePrivate(std::string_view Seeds, std::string_view pwd,
                                                    std::string_view Salt,
                                                    const bip39::WordList& MnemonicLang) {
  auto entropy = crypto::DecryptCBC(Seeds, pwd, Salt);
  if (!entropy) return Fail(entropy.error());
  auto sentence = bip39::NewMnemonic(entropy->view(), MnemonicLang);
  if (!sentence) return Fail(sentence.error());
  // The manager copies the sentence into its own secret, so it does not depend on the local one.
  return std::make_unique<KeyManager>(sentence->view());
}

}  // namespace keystore::v1::derivation
