#pragma once

// What the framed stream takes from the block decoder and the checksum, beyond their own
// interfaces.

#include <cstdint>
#include <span>

namespace platform::compress::detail {

// Copies src to dst and extends crc, as Crc32c takes and gives it, over the bytes: one pass
// over them for both where the CPU allows.
uint32_t CopyWithCrc32c(std::span<const uint8_t> src, uint8_t* dst, uint32_t crc);

}  // namespace platform::compress::detail
