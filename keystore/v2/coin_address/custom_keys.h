#pragma once

// The own coin's keys (Ed25519, the BIP-32 key's private bytes as seed) and the key-agreement
// keys (X25519).

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/crypto/bip32.h"
#include "utils/error.h"

namespace keystore::v2::coin_address {

// An X25519 key.
using Key = std::array<uint8_t, 32>;

struct KeyPair {
  Key PublicKey{};
  Key PrivateKey{};

  Key GetPublicKey() const { return PublicKey; }
  Key GetPrivateKey() const { return PrivateKey; }

  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

// (public key 32 bytes, private key 64 bytes: seed ‖ public key) of the key's private bytes.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> ParseKey(
    const platform::crypto::Bip32Key& bip32Key);

// The private key is the first 32 bytes as they are; only the multiplication clamps. Fewer than
// 32 bytes give code 40012 and an all-zero pair.
std::pair<KeyPair, utils::ERROR> GenerateKeyPair(std::span<const uint8_t> rand);

}  // namespace keystore::v2::coin_address
