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

// The FIPS 202 SHA3-256 digest of b (not Keccak-256): 32 bytes.
std::string Hash_SHA3_256(std::string_view b);

// A text over the same bytes, made without copying: it stays valid only while the bytes stay
// where they are and unchanged (the owning buffer is neither written, resized nor freed).
inline std::string_view Bytes2string(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The same kind of view the other way: bytes over a text's storage, under the same rule.
inline std::span<const uint8_t> String2bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Lower-case hexadecimal, two digits per byte.
std::string Hex(std::string_view b);

}  // namespace utils
