#pragma once

// Fixed-width integer codecs. These byte orders and the answer to short input are part of stored
// and transmitted formats: little-endian unless the name ends in ByBigEndian, and readers give 0
// (never an error) when the input is shorter than the width.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace utils {

std::string Uint64ToBytes(uint64_t v);
std::string Uint64ToBytesByBigEndian(uint64_t v);
std::string Int64ToBytes(int64_t v);
std::string Uint32ToBytes(uint32_t v);
std::string Uint16ToBytes(uint16_t v);
std::string Uint16ToBytesByBigEndian(uint16_t v);

// The first 8 (or 4) bytes, little-endian; further bytes are ignored, fewer give 0.
uint64_t BytesToUint64(std::string_view b);
uint32_t BytesToUint32(std::string_view b);

// b left-padded with zero bytes to n bytes, as for a big-endian number; b itself when it already
// holds n bytes or more (it is never shortened).
std::string FullHighPositionZero(std::string_view b, size_t n);

}  // namespace utils
