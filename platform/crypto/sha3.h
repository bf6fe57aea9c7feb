#pragma once

#include <string>
#include <string_view>

namespace platform::crypto {

inline constexpr size_t kSha3_256Size = 32;

// The FIPS 202 SHA3-256 digest of data (domain byte 0x06, unlike Keccak-256 with its 0x01):
// 32 bytes.
std::string Sha3_256(std::string_view data);

}  // namespace platform::crypto
