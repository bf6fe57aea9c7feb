#pragma once

// Arithmetic on little-endian 64-bit limbs for the machine word. Everything here works on
// caller-owned arrays and never allocates.

#include <array>
#include <bit>
#include <cstdint>

namespace wuzo_chain::cvm::common::cvmutils::arith {

using U256 = std::array<uint64_t, 4>;
__extension__ typedef unsigned __int128 u128;

inline bool IsZero(const U256& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

// Limbs in use: the index of the highest non-zero limb plus one (0 for zero).
inline int UsedLimbs(const uint64_t* a, int n) {
  while (n > 0 && a[n - 1] == 0) --n;
  return n;
}

inline int Compare(const U256& a, const U256& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// r = a + b mod 2^256; returns the carry out of bit 255.
inline uint64_t Add(U256& r, const U256& a, const U256& b) {
  uint64_t carry = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const u128 s = u128{a[i]} + b[i] + carry;
    r[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return carry;
}

// r = a - b mod 2^256; returns the borrow.
inline uint64_t Sub(U256& r, const U256& a, const U256& b) {
  uint64_t borrow = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const u128 d = u128{a[i]} - b[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

inline U256 Neg(const U256& a) {
  U256 r;
  Sub(r, U256{}, a);
  return r;
}

// The low 256 bits of a × b: ten products, none above the 256th bit.
inline U256 MulTrunc(const U256& a, const U256& b) {
  U256 r{};
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
#pragma GCC unroll 4
    for (int j = 0; j < 3 - i; ++j) {
      const u128 p = u128{a[i]} * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    r[3] += a[i] * b[3 - i] + carry;  // only the low half reaches the word
  }
  return r;
}

// The low 256 bits of a × a: the cross products once, doubled, then the squares.
inline U256 SqrTrunc(const U256& a) {
  // Cross terms a_i a_j (i < j) below 2^256: (0,1) at limb 1, (0,2) at limb 2, and (0,3),
  // (1,2) at limb 3, where only their low halves count.
  u128 p = u128{a[0]} * a[1];
  uint64_t c1 = static_cast<uint64_t>(p);
  p = u128{a[0]} * a[2] + static_cast<uint64_t>(p >> 64);
  uint64_t c2 = static_cast<uint64_t>(p);
  uint64_t c3 = static_cast<uint64_t>(p >> 64) + a[0] * a[3] + a[1] * a[2];
  // Double the cross terms.
  c3 = (c3 << 1) | (c2 >> 63);
  c2 = (c2 << 1) | (c1 >> 63);
  c1 <<= 1;
  // Add the squares a_0^2 (limbs 0, 1) and a_1^2 (limbs 2, 3).
  U256 r;
  const u128 s0 = u128{a[0]} * a[0];
  const u128 s1 = u128{a[1]} * a[1];
  r[0] = static_cast<uint64_t>(s0);
  u128 acc = u128{c1} + static_cast<uint64_t>(s0 >> 64);
  r[1] = static_cast<uint64_t>(acc);
  acc = u128{c2} + static_cast<uint64_t>(s1) + static_cast<uint64_t>(acc >> 64);
  r[2] = static_cast<uint64_t>(acc);
  r[3] = c3 + static_cast<uint64_t>(s1 >> 64) + static_cast<uint64_t>(acc >> 64);
  return r;
}

// The full 512-bit product into r[0..7].
inline void MulFull(uint64_t r[8], const U256& a, const U256& b) {
  for (int i = 0; i < 8; ++i) r[i] = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const u128 p = u128{a[i]} * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    r[i + 4] = carry;
  }
}

// (hi:lo) / d for hi < d, with the remainder.
inline uint64_t Div128(uint64_t hi, uint64_t lo, uint64_t d, uint64_t* rem) {
#if defined(__x86_64__)
  uint64_t q, r;
  __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d));
  *rem = r;
  return q;
#else
  const u128 n = (u128{hi} << 64) | lo;
  *rem = static_cast<uint64_t>(n % d);
  return static_cast<uint64_t>(n / d);
#endif
}

// floor((2^128 - 1) / d) - 2^64 for a normalised d (high bit set): the reciprocal that turns
// each later division by d into two multiplications.
inline uint64_t Reciprocal(uint64_t d) {
  uint64_t rem;
  return Div128(~d, ~uint64_t{0}, d, &rem);
}

// (u1:u0) / d for u1 < d and a normalised d, with v = Reciprocal(d).
inline uint64_t DivPreinv(uint64_t u1, uint64_t u0, uint64_t d, uint64_t v, uint64_t* rem) {
  const u128 q = u128{v} * u1 + ((u128{u1} << 64) | u0);  // wraps modulo 2^128 by design
  uint64_t q1 = static_cast<uint64_t>(q >> 64) + 1;
  const uint64_t q0 = static_cast<uint64_t>(q);
  uint64_t r = u0 - q1 * d;
  if (r > q0) {
    --q1;
    r += d;
  }
  if (r >= d) {
    ++q1;
    r -= d;
  }
  *rem = r;
  return q1;
}

// floor((2^192 - 1) / (d1:d0)) - 2^64 for a normalised d1: the reciprocal with which each
// digit of a division by a fixed divisor of two or more digits takes a few multiplications and
// needs at most two corrections.
inline uint64_t Reciprocal3by2(uint64_t d1, uint64_t d0) {
  uint64_t v = Reciprocal(d1);
  uint64_t p = d1 * v + d0;
  if (p < d0) {
    --v;
    if (p >= d1) {
      --v;
      p -= d1;
    }
    p -= d1;
  }
  const u128 t = u128{v} * d0;
  const uint64_t t1 = static_cast<uint64_t>(t >> 64), t0 = static_cast<uint64_t>(t);
  p += t1;
  if (p < t1) {
    --v;
    if (p > d1 || (p == d1 && t0 >= d0)) --v;
  }
  return v;
}

// (u2:u1:u0) / (d1:d0) for (u2:u1) < (d1:d0), v = Reciprocal3by2(d1, d0): the digit, and the
// remainder in r.
inline uint64_t Div3by2(uint64_t u2, uint64_t u1, uint64_t u0, uint64_t d1, uint64_t d0, uint64_t v,
                        u128* r) {
  const u128 d = (u128{d1} << 64) | d0;
  const u128 q = u128{v} * u2 + ((u128{u2} << 64) | u1);
  uint64_t q1 = static_cast<uint64_t>(q >> 64);
  const uint64_t q0 = static_cast<uint64_t>(q);
  const uint64_t r1 = u1 - q1 * d1;
  u128 rem = ((u128{r1} << 64) | u0) - u128{d0} * q1 - d;  // wraps modulo 2^128 by design
  ++q1;
  if (static_cast<uint64_t>(rem >> 64) >= q0) {
    --q1;
    rem += d;
  }
  if (rem >= d) {
    ++q1;
    rem -= d;
  }
  *r = rem;
  return q1;
}

// u (m limbs, m <= 8) mod v (n limbs, v[n - 1] != 0, 2 <= n <= m, n <= 4) into r (n limbs):
// long division by the fixed divisor with its reciprocal, no hardware division per digit.
void RemFixed(const uint64_t* u, int m, const uint64_t* v, int n, uint64_t* r);

// Divides u (m limbs) by v (n limbs, v[n - 1] != 0, m >= n, n <= 4, m <= 8): the quotient's
// m - n + 1 limbs go to q (may be null) and the remainder's n limbs to r (may be null).
void DivMod(const uint64_t* u, int m, const uint64_t* v, int n, uint64_t* q, uint64_t* r);

// Quotient and remainder of two words; both are 0 when b is 0.
inline void DivMod256(const U256& a, const U256& b, U256* q, U256* r) {
  U256 qq{}, rr{};
  const int n = UsedLimbs(b.data(), 4);
  const int m = UsedLimbs(a.data(), 4);
  if (n == 0) {
    // Division by zero gives 0 for both.
  } else if (m < n || (m == n && Compare(a, b) < 0)) {
    rr = a;
  } else {
    DivMod(a.data(), m, b.data(), n, qq.data(), rr.data());
  }
  if (q != nullptr) *q = qq;
  if (r != nullptr) *r = rr;
}

// u (m limbs, m <= 8) mod v; 0 when v is 0.
inline U256 ModWide(const uint64_t* u, int m, const U256& v) {
  U256 r{};
  const int n = UsedLimbs(v.data(), 4);
  m = UsedLimbs(u, m);
  if (n == 0) return r;
  if (m < n) {
    for (int i = 0; i < m; ++i) r[i] = u[i];
    return r;
  }
  if (n == 1) {
    DivMod(u, m, v.data(), n, nullptr, r.data());
  } else {
    RemFixed(u, m, v.data(), n, r.data());
  }
  return r;
}

inline U256 Shl(const U256& a, unsigned n) {
  U256 r{};
  if (n >= 256) return r;
  const unsigned limbs = n / 64, bits = n % 64;
  for (int i = 3; i >= static_cast<int>(limbs); --i) {
    uint64_t v = a[i - limbs] << bits;
    if (bits != 0 && i - static_cast<int>(limbs) - 1 >= 0) v |= a[i - limbs - 1] >> (64 - bits);
    r[i] = v;
  }
  return r;
}

// Shifts right, filling with `fill` (0 or all ones) from the top.
inline U256 Shr(const U256& a, unsigned n, uint64_t fill = 0) {
  U256 r = {fill, fill, fill, fill};
  if (n >= 256) return r;
  const unsigned limbs = n / 64, bits = n % 64;
  for (unsigned i = 0; i + limbs < 4; ++i) {
    uint64_t v = a[i + limbs] >> bits;
    const uint64_t next = i + limbs + 1 < 4 ? a[i + limbs + 1] : fill;
    if (bits != 0) v |= next << (64 - bits);
    r[i] = v;
  }
  return r;
}

inline bool Negative(const U256& a) { return (a[3] >> 63) != 0; }

}  // namespace wuzo_chain::cvm::common::cvmutils::arith
