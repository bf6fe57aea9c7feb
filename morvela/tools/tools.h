#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace morvela::tools {

using Digest = std::array<uint8_t, 32>;

// Lower-case hexadecimal text of bytes, two digits a byte.
std::string LowerHex(std::string_view bytes);

// SHA-256 of data.
Digest Sha256(std::span<const uint8_t> data);

// The dedup key of a log entry's data: its SHA-256 in unpadded URL-safe base64 (43 characters).
std::string HashKey(std::span<const uint8_t> data);

// h = h * 65599 + c over the text's code points (UTF-8; an invalid byte counts as U+FFFD),
// wrapping in 64 bits.
int64_t StrHash(std::string_view str);

// The virtual cluster (1 to 1000) of an address given as its base58 text; 0 for an empty text.
// The one hash whose absolute value does not fit stays negative and gives a cluster below 1,
// which matches no cluster.
int64_t GetVirtualClusterIdByAddr(std::string_view b58);

}  // namespace morvela::tools
