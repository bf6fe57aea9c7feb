#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace wuzo_chain::cvm::common {

// Drops one "0x"/"0X", puts a "0" before an odd digit count, then Hex2Bytes.
std::vector<uint8_t> FromHex(std::string_view s);
// Drops one "0x"/"0X" and decodes pairs up to the first pair that is not hex; a last unpaired
// digit is dropped. Never fails.
std::vector<uint8_t> Hex2Bytes(std::string_view str);
// Gzip at the best compression: written, sync-flushed, closed.
platform::error::Result<std::vector<uint8_t>> ZipBytes(std::span<const uint8_t> source);

}  // namespace wuzo_chain::cvm::common
