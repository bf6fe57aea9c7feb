#pragma once

// SHA-2 and RIPEMD-160 digests of byte strings; none of them can fail.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::crypto {

// 32 bytes.
std::string Sha256(std::string_view data);
// 64 bytes.
std::string Sha512(std::string_view data);
// 20 bytes.
std::string Ripemd160(std::string_view data);
// The same digests into the caller's buffer of 32 and 20 bytes, for paths that make many and
// want no allocation; out may overlap data.
void Sha256Into(std::string_view data, uint8_t* out);
void Ripemd160Into(std::string_view data, uint8_t* out);
// RIPEMD-160 of SHA-256: the 20-byte key hash of Bitcoin-style addresses and key fingerprints.
std::string Hash160(std::string_view data);

}  // namespace platform::crypto
