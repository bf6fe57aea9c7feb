#pragma once

// What the framed stream takes from the block decoder and the checksum, beyond their own
// interfaces.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/error/error.h"

namespace platform::compress::detail {

// S2DecodeBlock that also extends crc, a CRC-32C as Crc32c takes and gives it, over dst, taking
// the checksum of each stretch of output soon after it is decoded. On failure crc is
// meaningless.
platform::error::Error S2DecodeBlockWithCrc(std::span<const uint8_t> block, std::span<uint8_t> dst,
                                            uint32_t& crc);

// Crc32c runs fastest over whole multiples of this many bytes, which it takes in units that keep
// two kinds of arithmetic busy at once.
inline constexpr size_t kCrc32cUnit = 7 << 10;

// Copies src to dst and extends crc, as Crc32c takes and gives it, over the bytes: one pass
// over them for both where the CPU allows.
uint32_t CopyWithCrc32c(std::span<const uint8_t> src, uint8_t* dst, uint32_t crc);

}  // namespace platform::compress::detail
