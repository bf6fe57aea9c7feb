#pragma once

// secp256k1 public keys of private scalars, key parsing, and x-only keys with their tweak.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/error/error.h"

namespace platform::crypto {

using Scalar32 = std::array<uint8_t, 32>;

// Big-endian bytes as a number reduced modulo the group order: the first 32 bytes when there are
// more, left-padded with zero bytes when fewer. The result may be 0.
Scalar32 Secp256k1ReduceScalar(std::span<const uint8_t> bytes);

// The public key of a private key of exactly 32 bytes in the range 1 to n - 1: 33 bytes
// compressed, else 65 bytes 0x04 ‖ X ‖ Y. Any other key has no public key and is refused.
platform::error::Result<std::string> Secp256k1PublicKey(std::span<const uint8_t> privateKey,
                                                        bool compressed);

// A compressed or uncompressed encoding of a point, re-encoded in the form asked for.
platform::error::Result<std::string> Secp256k1ParsePublicKey(std::span<const uint8_t> publicKey,
                                                             bool compressed);

// The x coordinate of the point of publicKey, taken with even y.
platform::error::Result<Scalar32> Secp256k1XOnly(std::span<const uint8_t> publicKey);

// The x coordinate of P + tweak·G, P the point of the x-only key with even y; tweak below n.
// Fails when the sum is the point at infinity.
platform::error::Result<Scalar32> Secp256k1XOnlyTweakAdd(const Scalar32& xOnly,
                                                         const Scalar32& tweak);

}  // namespace platform::crypto
