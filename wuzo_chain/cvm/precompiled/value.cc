#include "wuzo_chain/cvm/precompiled/value.h"

#include <cctype>
#include <string>

namespace wuzo_chain::cvm::precompiled {

using platform::bigint::BigInt;

namespace {

// A typed exponent cannot ask for a power of ten of any size.
constexpr size_t kMaxExponentDigits = 4;

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

BigInt StringToValue(std::string_view s, uint8_t d) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;
  int64_t fracDigits = 0;
  bool point = false;
  for (; i < s.size() && (IsDigit(s[i]) || s[i] == '.'); ++i) {
    if (s[i] == '.') {
      if (point) return BigInt(0);
      point = true;
    } else {
      digits += s[i];
      if (point) ++fracDigits;
    }
  }
  if (digits.empty()) return BigInt(0);
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    const size_t start = i;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
    }
    if (i == start) return BigInt(0);
    // Leading zeros add nothing to the power, so only the digits after them are limited.
    size_t first = start;
    while (first + 1 < i && s[first] == '0') ++first;
    const size_t n = i - first;
    if (n > kMaxExponentDigits) return BigInt(0);
    exponent = std::stoll(std::string(s.substr(first, n)));
    if (expNegative) exponent = -exponent;
  }
  if (i != s.size()) return BigInt(0);

  BigInt v;
  if (!BigInt::Parse(digits, 10, &v)) return BigInt(0);
  const int64_t shift = exponent - fracDigits + d;
  if (shift >= 0) {
    v = v * BigInt::Pow(BigInt(10), static_cast<unsigned long>(shift));
  } else {
    // Magnitude first, so the fraction goes toward zero for either sign.
    v = BigInt::FloorQuo(v, BigInt::Pow(BigInt(10), static_cast<unsigned long>(-shift)));
  }
  return negative ? BigInt(0) - v : v;
}

}  // namespace wuzo_chain::cvm::precompiled
