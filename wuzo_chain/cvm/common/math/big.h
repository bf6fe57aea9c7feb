#pragma once

#include <cstdint>
#include <vector>

#include "platform/bigint/bigint.h"

namespace wuzo_chain::cvm::common::math {

using platform::bigint::BigInt;

// Big-integer values, made by Init.
extern BigInt tt255;      // 2^255
extern BigInt tt256;      // 2^256
extern BigInt tt256m1;    // 2^256 - 1
extern BigInt tt63;       // 2^63
extern BigInt MaxBig256;  // 2^256 - 1, its own copy
extern BigInt MaxBig63;   // 2^63 - 1

inline constexpr int8_t MaxInt8 = 127;
inline constexpr int8_t MinInt8 = -128;
inline constexpr int16_t MaxInt16 = 32767;
inline constexpr int16_t MinInt16 = -32768;
inline constexpr int32_t MaxInt32 = 2147483647;
inline constexpr int32_t MinInt32 = -2147483647 - 1;
inline constexpr int64_t MaxInt64 = INT64_MAX;
inline constexpr int64_t MinInt64 = INT64_MIN;
inline constexpr uint8_t MaxUint8 = 255;
inline constexpr uint16_t MaxUint16 = 65535;
inline constexpr uint32_t MaxUint32 = 4294967295u;

// Bits and bytes of a machine word of a big integer.
inline constexpr int wordBits = 64;
inline constexpr int wordBytes = 8;

// a^b, 1 when b <= 0.
BigInt BigPow(int64_t a, int64_t b);
// The magnitude big-endian, left-padded to n bytes; unpadded (possibly longer) when its bit
// length divided by 8 reaches n.
std::vector<uint8_t> PaddedBigBytes(const BigInt& bigint, int n);
// Reduces n in place to its 256-bit two's-complement value and returns its 32 bytes.
std::vector<uint8_t> U256Bytes(BigInt& n);

// Makes the values above; the host's start-up calls it, calling it again does nothing.
void Init();

}  // namespace wuzo_chain::cvm::common::math
