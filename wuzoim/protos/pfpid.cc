/*
 * Turns decimal text into a 64-bit integer, clamping numbers that are too large and giving 0 for
 * text that is not a number.
 */
#include "wuzoim/protos/pfpid.h"

#include <limits>

namespace wuzoim::protos {

int64_t PfpIdValue(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Accumulate the magnitude as unsigned so that the smallest value is reachable.
  const uint64_t limit = negative ? uint64_t{1} << 63 : std::numeric_limits<int64_t>::max();
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : text) {
    // Digits are still checked after an overflow, so a long number with a stray letter gives 0 and
    // not the limit.
    if (c < '0' || c > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // For positive text ending in 7 at the limit 9223372036854775807, (limit - 7) / 10 equals the
    // magnitude 922337203685477580 and the digit fits; with 8 the quotient is one lower and it
    // overflows.
    if (!overflow && magnitude > (limit - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  if (overflow) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  // Negating as unsigned lets 2^63 become the smallest value without signed overflow.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace wuzoim::protos
