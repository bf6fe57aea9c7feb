/*
 * Derives the BIP-32 nodes of one mnemonic on demand, climbing from the wanted level and keeping
 * what it finds. Each level's getter gives Derive its path text, its own index and a callback for
 * the level above; a cached path ends the climb, and a missing one makes the parent first. The
 * lock covers single cache accesses, so two threads may both derive a missing node; with a deriver
 * that gives the same output for the same input they store equal values.
 */
#include "keystore/v2/key_tree.h"

#include <fmt/format.h>

#include "keystore/v2/config/codes.h"
#include "platform/crypto/pbkdf2.h"

namespace keystore::v2 {

using platform::error::Fail;
using platform::error::Result;

namespace {

secret::Secret Seed(std::string_view mnemonic, std::string_view passphrase) {
  // BIP-39 salts PBKDF2 with the word "mnemonic" followed by the passphrase, so an empty
  // passphrase leaves the bare word as salt.
  std::string salt = "mnemonic";
  salt += passphrase;
  // Fixed iterations and length: the derivation cannot fail.
  return secret::Secret::Take(
      platform::crypto::Pbkdf2HmacSha512(mnemonic, salt, 2048, 64).value_or(std::string()));
}

}  // namespace

KeyTreeGenerator::KeyTreeGenerator(std::string_view mnemonic, const Bip32Key& masterKey,
                                   Bip32Deriver deriver)
    : mnemonic(mnemonic), masterKey(masterKey), deriver_(std::move(deriver)) {}

secret::Secret KeyTreeGenerator::GetSeed() const { return Seed(mnemonic.view(), passphrase); }

std::pair<Bip32Key, bool> KeyTreeGenerator::getKey(const std::string& path) {
  std::lock_guard<std::mutex> l(lock);
  auto it = keys.find(path);
  if (it == keys.end()) return {Bip32Key{}, false};
  return {it->second.As<Bip32Key>(), true};
}

void KeyTreeGenerator::setKey(const std::string& path, const Bip32Key& key) {
  std::lock_guard<std::mutex> l(lock);
  keys.insert_or_assign(path, secret::Secret::Of(key));
}

Result<Bip32Key> KeyTreeGenerator::GetMasterKey() {
  // Looking for "m" first spares the 2048 PBKDF2 rounds of GetSeed on later calls.
  if (auto [key, found] = getKey("m"); found) return key;
  auto key = deriver_.master(GetSeed().view());
  if (!key) return Fail(key.error());
  setKey("m", *key);
  return *key;
}

Result<Bip32Key> KeyTreeGenerator::Derive(const std::string& path, uint32_t index,
                                          const std::function<Result<Bip32Key>()>& parent) {
  if (auto [key, found] = getKey(path); found) return key;
  // The lock must be free here: parent calls getKey and setKey itself, and std::mutex cannot be
  // taken twice by one thread.
  auto p = parent();
  if (!p) return Fail(p.error());
  // p holds a separate copy of the parent; the cached one stays for its other children.
  secret::ScopedWipe wipe(*p);
  auto key = deriver_.child(*p, index);
  if (!key) return Fail(key.error());
  // Only a derived node is stored, so a failed index is tried again on the next call.
  setKey(path, *key);
  return *key;
}

Result<Bip32Key> KeyTreeGenerator::GetPurposeKey(uint32_t purpose) {
  return Derive(fmt::format("m/{}'", purpose), purpose, [&] { return GetMasterKey(); });
}

Result<Bip32Key> KeyTreeGenerator::GetCoinTypeKey(uint32_t purpose, uint32_t coinType) {
  return Derive(fmt::format("m/{}'/{}'", purpose, coinType), coinType,
                [&] { return GetPurposeKey(purpose); });
}

Result<Bip32Key> KeyTreeGenerator::GetAccountKey(uint32_t purpose, uint32_t coinType,
                                                 uint32_t account) {
  return Derive(fmt::format("m/{}'/{}'/{}'", purpose, coinType, account), account,
                [&] { return GetCoinTypeKey(purpose, coinType); });
}

Result<Bip32Key> KeyTreeGenerator::GetChangeKey(uint32_t purpose, uint32_t coinType,
                                                uint32_t account, uint32_t change) {
  return Derive(fmt::format("m/{}'/{}'/{}'/{}", purpose, coinType, account, change), change,
                [&] { return GetAccountKey(purpose, coinType, account); });
}

Result<IndexKey> KeyTreeGenerator::GetIndexKey(uint32_t purpose, uint32_t coinType,
                                               uint32_t account, uint32_t change, uint32_t index) {
  std::string path = fmt::format("m/{}'/{}'/{}'/{}/{}", purpose, coinType, account, change, index);
  auto key = Derive(path, index, [&] { return GetChangeKey(purpose, coinType, account, change); });
  if (!key) return Fail(key.error());
  return IndexKey{std::move(path), *key};
}

std::pair<std::unique_ptr<KeyTreeGenerator>, utils::ERROR> NewKeyTreeGeneratorByMnemonic(
    std::string_view mnemonic, Bip32Deriver deriver) {
  // deriver is used before it is moved away below; the empty passphrase matches the one the
  // generator starts with.
  auto master = deriver.master(Seed(mnemonic, "").view());
  if (!master) return {nullptr, utils::ERROR{config::ERROR_code_unusable_seed, {}}};
  secret::ScopedWipe wipe(*master);
  return {std::make_unique<KeyTreeGenerator>(mnemonic, *master, std::move(deriver)),
          utils::NewErrorSuccess()};
}

}  // namespace keystore::v2
