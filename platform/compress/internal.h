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

// How many bytes to checksum at a time where the checksum follows the making of the bytes:
// whole units of Crc32c's code for this CPU (a piece shorter than a unit, or left after the last,
// goes through slower code), and about 24 KiB, which stays in a first-level cache beside what
// made it.
size_t Crc32cStretch();

// Copies src to dst and extends crc, as Crc32c takes and gives it, over the bytes: one pass
// over them for both where the CPU allows.
uint32_t CopyWithCrc32c(std::span<const uint8_t> src, uint8_t* dst, uint32_t crc);

}  // namespace platform::compress::detail
