#pragma once

// BIP-32 hierarchical deterministic keys over secp256k1, private derivation only.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace platform::crypto {

// Indexes from here on are hardened children.
inline constexpr uint32_t kBip32Hardened = 0x80000000u;

struct Bip32Key {
  std::array<uint8_t, 32> key{};  // the private key, big-endian, 0 < key < n
  std::array<uint8_t, 32> chainCode{};
  uint8_t depth = 0;
  uint32_t childNumber = 0;
  uint32_t parentFingerprint = 0;

  // The 33-byte compressed public key.
  std::string PublicKey() const;
  // The first four bytes of the key's Hash160, big-endian: a child's parentFingerprint.
  uint32_t Fingerprint() const;

  friend bool operator==(const Bip32Key&, const Bip32Key&) = default;
};

// The standard's refusal of a derived key that is 0 or not below the group order.
extern const platform::error::Error ErrBip32InvalidKey;

// The master node of a seed: HMAC-SHA512 keyed with "Bitcoin seed".
platform::error::Result<Bip32Key> Bip32Master(std::string_view seed);

// The master node from an already computed 64-byte HMAC output (IL the key, IR the chain code);
// Bip32Master is this over HMAC-SHA512. Any other length is refused.
platform::error::Result<Bip32Key> Bip32MasterFromDigest(std::string_view digest);

// The child at index; hardened from kBip32Hardened on, otherwise over the compressed parent
// public key. ErrBip32InvalidKey (wrapped) when IL or the child key is invalid.
platform::error::Result<Bip32Key> Bip32Child(const Bip32Key& parent, uint32_t index);

}  // namespace platform::crypto
