#pragma once

#include <gmp.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::bigint {

// A signed integer of any size on GMP, with value semantics. Bitwise operations read negative
// numbers in two's complement, as GMP does.
class BigInt {
 public:
  BigInt() { mpz_init(v_); }
  BigInt(int64_t x);  // NOLINT(google-explicit-constructor): numbers convert freely
  BigInt(const BigInt& o) { mpz_init_set(v_, o.v_); }
  BigInt(BigInt&& o) noexcept {
    mpz_init(v_);
    mpz_swap(v_, o.v_);
  }
  BigInt& operator=(const BigInt& o) {
    mpz_set(v_, o.v_);
    return *this;
  }
  BigInt& operator=(BigInt&& o) noexcept {
    mpz_swap(v_, o.v_);
    return *this;
  }
  ~BigInt() { mpz_clear(v_); }

  static BigInt FromUint64(uint64_t x);
  // Little-endian 64-bit limbs of a non-negative value.
  static BigInt FromLimbs(std::span<const uint64_t> limbs);
  // A big-endian magnitude; the empty list is 0.
  static BigInt FromBytes(std::span<const uint8_t> bigEndian);
  // Parses digits of the base (no sign, no prefix); false on any other character or no digits.
  static bool Parse(std::string_view digits, int base, BigInt* out);
  // 2^n.
  static BigInt Pow2(unsigned n);

  int Sign() const { return mpz_sgn(v_); }
  int Cmp(const BigInt& o) const { return mpz_cmp(v_, o.v_); }
  // Bits of the magnitude; 0 for 0.
  size_t BitLen() const { return Sign() == 0 ? 0 : mpz_sizeinbase(v_, 2); }
  // Machine words the magnitude occupies.
  size_t WordCount() const { return mpz_size(v_); }
  bool Bit(unsigned i) const { return mpz_tstbit(v_, i) != 0; }
  bool FitsInt64() const;
  int64_t Int64() const;  // the low 64 bits in two's complement
  uint64_t Uint64() const;

  // The magnitude's minimal big-endian bytes (empty for 0).
  std::vector<uint8_t> Bytes() const;
  // The low `out.size()` limbs of the two's-complement value, little-endian.
  void LowLimbs(std::span<uint64_t> out) const;
  // Digits of the magnitude in the base, lower case, with a leading "-" when negative.
  std::string Text(int base) const;

  BigInt Abs() const;
  BigInt Neg() const;

  friend BigInt operator+(const BigInt& a, const BigInt& b);
  friend BigInt operator-(const BigInt& a, const BigInt& b);
  friend BigInt operator*(const BigInt& a, const BigInt& b);
  friend BigInt operator&(const BigInt& a, const BigInt& b);
  friend BigInt operator|(const BigInt& a, const BigInt& b);
  friend BigInt operator^(const BigInt& a, const BigInt& b);
  friend BigInt operator~(const BigInt& a);
  friend BigInt operator<<(const BigInt& a, unsigned n);
  // Arithmetic shift: floor(a / 2^n).
  friend BigInt operator>>(const BigInt& a, unsigned n);
  friend bool operator==(const BigInt& a, const BigInt& b) { return a.Cmp(b) == 0; }
  friend auto operator<=>(const BigInt& a, const BigInt& b) { return a.Cmp(b) <=> 0; }

  // Euclidean division (the remainder is never negative); b must not be 0.
  static BigInt EuclidQuo(const BigInt& a, const BigInt& b);
  static BigInt EuclidRem(const BigInt& a, const BigInt& b);
  // Floor division and remainder; b must not be 0.
  static BigInt FloorQuo(const BigInt& a, const BigInt& b);
  static BigInt FloorRem(const BigInt& a, const BigInt& b);
  // a mod 2^n in [0, 2^n).
  static BigInt ModPow2(const BigInt& a, unsigned n);
  static BigInt Pow(const BigInt& a, unsigned long e);
  // a^e mod m for e >= 0 and m > 0.
  static BigInt PowMod(const BigInt& a, const BigInt& e, const BigInt& m);

  mpz_srcptr get() const { return v_; }
  mpz_ptr get() { return v_; }

 private:
  mpz_t v_;
};

}  // namespace platform::bigint
