/*
 * Implements BigInt as a thin layer over GMP. Most operations let GMP write into a fresh BigInt,
 * which starts as 0, and return it, so the operands stay unchanged. Byte and limb conversions go
 * through mpz_import and mpz_export, while Int64 and Uint64 rest on LowLimbs and so wrap instead
 * of failing. The division functions differ only in which way they round.
 */
#include "platform/bigint/bigint.h"

namespace platform::bigint {

BigInt::BigInt(int64_t x) {
  // mpz_init_set_si takes a long, which is 64 bits on every platform we build for.
  static_assert(sizeof(long) == 8);
  mpz_init_set_si(v_, x);
}

BigInt BigInt::FromUint64(uint64_t x) {
  BigInt r;
  mpz_set_ui(r.v_, x);
  return r;
}

BigInt BigInt::FromLimbs(std::span<const uint64_t> limbs) {
  BigInt r;
  // Order -1 puts the least significant limb first; an empty span leaves r at 0.
  if (!limbs.empty()) mpz_import(r.v_, limbs.size(), -1, sizeof(uint64_t), 0, 0, limbs.data());
  return r;
}

BigInt BigInt::FromBytes(std::span<const uint8_t> bigEndian) {
  BigInt r;
  if (!bigEndian.empty()) mpz_import(r.v_, bigEndian.size(), 1, 1, 1, 0, bigEndian.data());
  return r;
}

bool BigInt::Parse(std::string_view digits, int base, BigInt* out) {
  if (digits.empty()) return false;
  // Checked here because mpz_set_str itself skips white space and accepts a minus sign. A refusal
  // in this loop leaves *out untouched.
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
  }
  return mpz_set_str(out->v_, std::string(digits).c_str(), base) == 0;
}

BigInt BigInt::Pow2(unsigned n) {
  BigInt r;
  mpz_setbit(r.v_, n);
  return r;
}

bool BigInt::FitsInt64() const { return mpz_fits_slong_p(v_) != 0; }

int64_t BigInt::Int64() const { return static_cast<int64_t>(Uint64()); }

uint64_t BigInt::Uint64() const {
  uint64_t low = 0;
  LowLimbs(std::span(&low, 1));
  return low;
}

std::vector<uint8_t> BigInt::Bytes() const {
  // Rounds the bits up to whole bytes: 258 has 9 bits, and (9 + 7) / 8 = 2. Zero gives an empty
  // vector.
  std::vector<uint8_t> out((BitLen() + 7) / 8);
  if (!out.empty()) mpz_export(out.data(), nullptr, 1, 1, 1, 0, v_);
  return out;
}

void BigInt::LowLimbs(std::span<uint64_t> out) const {
  mpz_t low;
  mpz_init(low);
  mpz_fdiv_r_2exp(low, v_, 64 * out.size());  // two's-complement low bits, never negative
  // mpz_export writes only the limbs that low needs, none for 0, so the others must be cleared
  // first.
  std::fill(out.begin(), out.end(), 0);
  size_t count = 0;
  mpz_export(out.data(), &count, -1, sizeof(uint64_t), 0, 0, low);
  mpz_clear(low);
}

std::string BigInt::Text(int base) const {
  // The two extra characters are for a minus sign and the terminating NUL. mpz_sizeinbase may also
  // overestimate by one digit, hence the resize to the real length.
  std::string s(mpz_sizeinbase(v_, base) + 2, '\0');
  mpz_get_str(s.data(), base, v_);
  s.resize(std::char_traits<char>::length(s.c_str()));
  return s;
}

BigInt BigInt::Abs() const {
  BigInt r;
  mpz_abs(r.v_, v_);
  return r;
}

BigInt BigInt::Neg() const {
  BigInt r;
  mpz_neg(r.v_, v_);
  return r;
}

#define BIGINT_BINARY(op, fn)                            \
  BigInt operator op(const BigInt& a, const BigInt& b) { \
    BigInt r;                                            \
    fn(r.v_, a.v_, b.v_);                                \
    return r;                                            \
  }
BIGINT_BINARY(+, mpz_add)
BIGINT_BINARY(-, mpz_sub)
BIGINT_BINARY(*, mpz_mul)
BIGINT_BINARY(&, mpz_and)
BIGINT_BINARY(|, mpz_ior)
BIGINT_BINARY(^, mpz_xor)
#undef BIGINT_BINARY

BigInt operator~(const BigInt& a) {
  BigInt r;
  mpz_com(r.v_, a.v_);
  return r;
}

BigInt operator<<(const BigInt& a, unsigned n) {
  BigInt r;
  mpz_mul_2exp(r.v_, a.v_, n);
  return r;
}

BigInt operator>>(const BigInt& a, unsigned n) {
  BigInt r;
  mpz_fdiv_q_2exp(r.v_, a.v_, n);
  return r;
}

BigInt BigInt::EuclidQuo(const BigInt& a, const BigInt& b) {
  BigInt r;
  // Floor leaves a remainder of at least 0 only for a positive b; a negative b needs the ceiling.
  // 7 / -2 gives -3 with remainder 1, where floor would give -4 with remainder -1.
  if (b.Sign() > 0) {
    mpz_fdiv_q(r.v_, a.v_, b.v_);
  } else {
    mpz_cdiv_q(r.v_, a.v_, b.v_);
  }
  return r;
}

BigInt BigInt::EuclidRem(const BigInt& a, const BigInt& b) {
  BigInt r;
  // mpz_mod ignores the divisor's sign and never returns a negative, which matches EuclidQuo: -7 =
  // 4 * -2 + 1.
  mpz_mod(r.v_, a.v_, b.v_);
  return r;
}

BigInt BigInt::FloorQuo(const BigInt& a, const BigInt& b) {
  BigInt r;
  mpz_fdiv_q(r.v_, a.v_, b.v_);
  return r;
}

BigInt BigInt::FloorRem(const BigInt& a, const BigInt& b) {
  BigInt r;
  // A nonzero remainder takes the sign of b: 7 by -2 leaves -1.
  mpz_fdiv_r(r.v_, a.v_, b.v_);
  return r;
}

BigInt BigInt::ModPow2(const BigInt& a, unsigned n) {
  BigInt r;
  mpz_fdiv_r_2exp(r.v_, a.v_, n);
  return r;
}

BigInt BigInt::Pow(const BigInt& a, unsigned long e) {
  BigInt r;
  mpz_pow_ui(r.v_, a.v_, e);
  return r;
}

BigInt BigInt::PowMod(const BigInt& a, const BigInt& e, const BigInt& m) {
  BigInt r;
  mpz_powm(r.v_, a.v_, e.v_, m.v_);
  return r;
}

}  // namespace platform::bigint
