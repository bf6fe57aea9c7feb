/*
 * Derives the own coin's signing keys from a seed and the key-agreement pair from given bytes;
 * ParseKey returns two vectors, public key first, GenerateKeyPair named fields with an error
 * beside them.
 */
#include "keystore/v2/coin_address/custom_keys.h"

#include <algorithm>

#include "keystore/secret/secret.h"
#include "keystore/v2/config/codes.h"
#include "platform/crypto/ed25519.h"

namespace keystore::v2::coin_address {

std::pair<std::vector<uint8_t>, std::vector<uint8_t>> ParseKey(
    const platform::crypto::Bip32Key& bip32Key) {
  platform::crypto::Ed25519KeyPair kp = platform::crypto::Ed25519FromSeed(bip32Key.key);
  // Declared after kp, so it is destroyed before kp but after the returned vectors are filled.
  secret::ScopedWipe wipe(kp);
  return {std::vector<uint8_t>(kp.privateKey.end() - 32, kp.privateKey.end()),
          std::vector<uint8_t>(kp.privateKey.begin(), kp.privateKey.end())};
}

std::pair<KeyPair, utils::ERROR> GenerateKeyPair(std::span<const uint8_t> rand) {
  KeyPair kp;
  if (rand.size() < 32) return {kp, utils::ERROR{config::ERROR_code_size_too_small, ""}};
  std::copy_n(rand.begin(), 32, kp.PrivateKey.begin());
  kp.PublicKey = platform::crypto::X25519Base(kp.PrivateKey);
  return {kp, utils::ERROR{}};
}

}  // namespace keystore::v2::coin_address
