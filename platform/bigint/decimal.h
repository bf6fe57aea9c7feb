#pragma once

// Amounts as the chain keeps them (unsigned magnitudes in minimal big-endian bytes, changed by
// signed deltas) and the decimal arithmetic that prices need: a double read as its shortest
// decimal, exact products truncated toward zero, and quotients rounded half away from zero.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bigint/bigint.h"

namespace platform::bigint {

// The magnitude's minimal big-endian bytes, empty for 0; the sign is dropped.
std::string MagnitudeBytes(const BigInt& v);
// The empty string is 0.
BigInt FromMagnitude(std::string_view bigEndian);
// balance + delta, or none when the sum would be below zero.
std::optional<BigInt> AddNonNegative(const BigInt& balance, const BigInt& delta);

// A decimal number Digits × 10^Exp with no trailing zero in Digits (0 is 0 × 10^0).
struct Decimal {
  BigInt Digits;
  int64_t Exp = 0;
};

// The decimal with the fewest significant digits that reads back as the same double; none
// for an infinity or a NaN.
std::optional<Decimal> ShortestDecimal(double d);

// trunc(a × p), p taken as its shortest decimal, computed exactly; none when p is not finite.
std::optional<BigInt> MulTruncShortest(const BigInt& a, double p);

// num / den rounded half away from zero to 16 decimal places, that rounded again half away
// from zero to `places` places when they are fewer, then the nearest double. None when den is
// 0 or the result lies beyond the doubles.
std::optional<double> RoundedQuotient(const BigInt& num, const BigInt& den, unsigned places);

}  // namespace platform::bigint
