#pragma once

// Ed25519 signatures (pure, no pre-hash, no context) and X25519 base-point products over
// libsodium.

#include <array>
#include <cstdint>
#include <span>

namespace platform::crypto {

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kX25519KeySize = 32;

struct Ed25519KeyPair {
  std::array<uint8_t, kEd25519PublicKeySize> publicKey{};
  // The seed followed by the public key.
  std::array<uint8_t, kEd25519PrivateKeySize> privateKey{};
};

// The key pair of a 32-byte seed.
Ed25519KeyPair Ed25519FromSeed(std::span<const uint8_t, kEd25519SeedSize> seed);

// The signature of message under the 64-byte private key as given: its public half is taken as
// stored, so a caller holding keys of its own making pays for no second key derivation.
std::array<uint8_t, kEd25519SignatureSize> Ed25519Sign(
    std::span<const uint8_t, kEd25519PrivateKeySize> privateKey, std::span<const uint8_t> message);

// True exactly when signature is valid for message under the public key; keys or signatures of
// another length are false.
bool Ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);

// The X25519 product of scalar and the base point. The scalar is clamped inside the
// multiplication only; the caller's bytes stay as they are.
std::array<uint8_t, kX25519KeySize> X25519Base(std::span<const uint8_t, kX25519KeySize> scalar);

}  // namespace platform::crypto
