#pragma once

// HMAC (RFC 2104) over SHA-256 and SHA-512; any key length is valid, so neither can fail.

#include <string>
#include <string_view>

namespace platform::crypto {

// 32 bytes.
std::string HmacSha256(std::string_view key, std::string_view data);
// 64 bytes.
std::string HmacSha512(std::string_view key, std::string_view data);

}  // namespace platform::crypto
