#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace wuzoim::protos {

// Pure Ed25519 (no pre-hash, no context) over the message bytes. The private key is the 64-byte
// form: 32-byte seed followed by the 32-byte public key; a key of another length, or whose public
// half does not belong to its seed, is refused.
platform::error::Result<std::string> Ed25519Sign(std::string_view message,
                                                 std::string_view privateKey);

// True exactly when signature is a valid Ed25519 signature of message under publicKey. Keys other
// than 32 bytes and signatures other than 64 bytes are false without further checks.
bool Ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

}  // namespace wuzoim::protos
