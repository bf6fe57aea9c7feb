#pragma once

// SHA-2 and RIPEMD-160 digests of byte strings; none of them can fail.

#include <string>
#include <string_view>

namespace platform::crypto {

// 32 bytes.
std::string Sha256(std::string_view data);
// 64 bytes.
std::string Sha512(std::string_view data);
// 20 bytes.
std::string Ripemd160(std::string_view data);
// RIPEMD-160 of SHA-256: the 20-byte key hash of Bitcoin-style addresses and key fingerprints.
std::string Hash160(std::string_view data);

}  // namespace platform::crypto
