#pragma once

// SLIP-0010 key derivation for Ed25519, where every level is hardened.

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/error/error.h"

namespace platform::crypto {

struct Slip10Key {
  std::array<uint8_t, 32> key{};  // an Ed25519 seed
  std::array<uint8_t, 32> chainCode{};
};

Slip10Key Slip10Ed25519Master(std::string_view seed);
// index is taken as hardened whether or not its top bit is set.
Slip10Key Slip10Ed25519Child(const Slip10Key& parent, uint32_t index);

// A path "m/a'/b'/..." in decimal; a level without its "'" is refused, Ed25519 having no public
// derivation.
platform::error::Result<Slip10Key> Slip10Ed25519Derive(std::string_view seed,
                                                       std::string_view path);

}  // namespace platform::crypto
