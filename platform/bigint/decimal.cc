/*
 * Does exact decimal arithmetic on BigInt and touches doubles only at the edges. ShortestDecimal
 * turns a double into digits and a power of ten, which MulTruncShortest multiplies exactly before
 * it cuts the fraction. RoundedQuotient goes the other way, from a scaled integer quotient through
 * decimal text to a double. Cases without an answer come back as nullopt.
 */
#include "platform/bigint/decimal.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

namespace platform::bigint {

namespace {

BigInt Pow10(uint64_t n) { return BigInt::Pow(BigInt(10), n); }

// Rounds |num| / |den| half away from zero to an integer; den must not be 0.
BigInt RoundHalfAway(const BigInt& num, const BigInt& den) {
  // Working on magnitudes sends a half away from zero for either sign. The next line floors n/d +
  // 1/2 in integers: 5 / 10 gives (10 + 10) / 20 = 1.
  BigInt n = num.Abs(), d = den.Abs();
  BigInt q = BigInt::FloorQuo((n << 1) + d, d << 1);
  return (num.Sign() < 0) != (den.Sign() < 0) ? q.Neg() : q;
}

}  // namespace

std::string MagnitudeBytes(const BigInt& v) {
  std::vector<uint8_t> b = v.Bytes();
  return std::string(b.begin(), b.end());
}

BigInt FromMagnitude(std::string_view bigEndian) {
  return BigInt::FromBytes({reinterpret_cast<const uint8_t*>(bigEndian.data()), bigEndian.size()});
}

std::optional<BigInt> AddNonNegative(const BigInt& balance, const BigInt& delta) {
  BigInt sum = balance + delta;
  if (sum.Sign() < 0) return std::nullopt;
  return sum;
}

std::optional<Decimal> ShortestDecimal(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return std::nullopt;
  std::string_view text(buf, end - buf);
  size_t e = text.find('e');
  std::string_view mant = text.substr(0, e);
  int64_t exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), end, exp);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  // 1500 prints as 1.5e+03, so the digits become 15 and the exponent 3 - 1 = 2.
  std::string digits;
  for (char c : mant) {
    if (c == '.') continue;
    digits.push_back(c);
  }
  // Every digit after the first one sits below the decimal point of the scientific form.
  exp -= static_cast<int64_t>(digits.size()) - 1;
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
    exp++;
  }
  Decimal out;
  BigInt::Parse(digits, 10, &out.Digits);
  // Negative zero ends here too and loses its sign.
  if (out.Digits.Sign() == 0) return Decimal{};
  if (neg) out.Digits = out.Digits.Neg();
  out.Exp = exp;
  return out;
}

std::optional<BigInt> MulTruncShortest(const BigInt& a, double p) {
  std::optional<Decimal> dec = ShortestDecimal(p);
  if (!dec) return std::nullopt;
  BigInt prod = a * dec->Digits;
  if (dec->Exp >= 0) return prod * Pow10(static_cast<uint64_t>(dec->Exp));
  // Dividing the magnitude and restoring the sign truncates toward zero: -7 × 0.5 is -35 × 10^-1,
  // and 35 / 10 floors to 3, giving -3.
  BigInt q = BigInt::FloorQuo(prod.Abs(), Pow10(static_cast<uint64_t>(-dec->Exp)));
  return prod.Sign() < 0 ? q.Neg() : q;
}

std::optional<double> RoundedQuotient(const BigInt& num, const BigInt& den, unsigned places) {
  if (den.Sign() == 0) return std::nullopt;
  constexpr unsigned kFirst = 16;
  BigInt r = RoundHalfAway(num * Pow10(kFirst), den);
  int64_t exp = -static_cast<int64_t>(kFirst);
  // This rounds the 16-place result, not the exact quotient, so a value just under a half can
  // first become 0.5 and then 1.
  if (places < kFirst) {
    r = RoundHalfAway(r, Pow10(kFirst - places));
    exp = -static_cast<int64_t>(places);
  }
  // Going through text leaves the one binary rounding to from_chars, which picks the nearest
  // double.
  std::string text = r.Text(10) + "e" + std::to_string(exp);
  double out = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace platform::bigint
