#pragma once

#include <cstdint>
#include <span>

namespace platform::compress {

// CRC-32C (Castagnoli polynomial, reflected, initial value and final xor all ones). Extends
// `crc`, the value of the bytes before `data`, so a checksum can be built piece by piece;
// Crc32c(b) of a whole buffer starts from 0. Uses the SSE4.2 instruction where the CPU has it.
uint32_t Crc32c(std::span<const uint8_t> data, uint32_t crc = 0);

// The same value from the table-driven code alone, whatever the CPU.
uint32_t Crc32cPortable(std::span<const uint8_t> data, uint32_t crc = 0);

// The checksum form of the framed stream format: rotated and offset so that a CRC of data that
// itself contains CRCs does not degenerate.
inline uint32_t MaskCrc32c(uint32_t c) { return ((c >> 15) | (c << 17)) + 0xa282ead8u; }
inline uint32_t MaskedCrc32c(std::span<const uint8_t> data) { return MaskCrc32c(Crc32c(data)); }

}  // namespace platform::compress
