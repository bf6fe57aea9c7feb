#pragma once

// PBKDF2 (RFC 8018) with HMAC-SHA256 or HMAC-SHA512.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace platform::crypto {

// keyLen bytes of derived key. Fails on an iteration count of 0 or beyond what libcrypto takes,
// with libcrypto's reason in the text.
platform::error::Result<std::string> Pbkdf2HmacSha256(std::string_view password,
                                                      std::string_view salt, uint64_t iterations,
                                                      size_t keyLen);
platform::error::Result<std::string> Pbkdf2HmacSha512(std::string_view password,
                                                      std::string_view salt, uint64_t iterations,
                                                      size_t keyLen);

}  // namespace platform::crypto
