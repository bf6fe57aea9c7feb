/*
 * Adapts the platform's Ed25519 signing and the key store's address rule to the chain node's
 * types.
 */
#include "keystore/adapter/crypto/crypto.h"

#include "platform/crypto/ed25519.h"

namespace keystore::adapter::crypto {

std::vector<uint8_t> Sign(std::span<const uint8_t> prk, std::span<const uint8_t> content) {
  // Must come before the fixed-size span below, whose construction from any other length is
  // undefined.
  if (prk.size() != platform::crypto::kEd25519PrivateKeySize) return {};
  const auto sig = platform::crypto::Ed25519Sign(
      std::span<const uint8_t, platform::crypto::kEd25519PrivateKeySize>(prk), content);
  return {sig.begin(), sig.end()};
}

AddressCoin BuildAddr(std::string_view pre, std::span<const uint8_t> pubKey) {
  return v2::coin_address::BuildOwnCoinAddr(pre, pubKey);
}

}  // namespace keystore::adapter::crypto
