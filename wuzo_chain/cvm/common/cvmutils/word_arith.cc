#include "wuzo_chain/cvm/common/cvmutils/word_arith.h"

#include <cstddef>
#include <utility>

namespace wuzo_chain::cvm::common::cvmutils::arith {

namespace {

// The digit estimate (hi:lo) / d: one hardware division for a single digit, the reciprocal
// (one division, then two multiplications per digit) when there are more.
struct Estimator {
  uint64_t d, inv;
  bool preinv;
  Estimator(uint64_t divisor, bool manyDigits)
      : d(divisor), inv(manyDigits ? Reciprocal(divisor) : 0), preinv(manyDigits) {}
  uint64_t operator()(uint64_t hi, uint64_t lo, uint64_t* rem) const {
    return preinv ? DivPreinv(hi, lo, d, inv, rem) : Div128(hi, lo, d, rem);
  }
};

// Shifts the divisor v (n limbs) left until its top digit has its high bit set, and the dividend
// u (m limbs) by as much into m + 1 limbs; returns the shift.
template <int n, int m>
int Normalise(const uint64_t* u, const uint64_t* v, uint64_t* vn, uint64_t* un) {
  const int s = std::countl_zero(v[n - 1]);
  for (int i = n - 1; i > 0; --i) vn[i] = (v[i] << s) | (s == 0 ? 0 : v[i - 1] >> (64 - s));
  vn[0] = v[0] << s;
  un[m] = s == 0 ? 0 : u[m - 1] >> (64 - s);
  for (int i = m - 1; i > 0; --i) un[i] = (u[i] << s) | (s == 0 ? 0 : u[i - 1] >> (64 - s));
  un[0] = u[0] << s;
  return s;
}

// The remainder's n limbs, shifted back.
template <int n>
void Denormalise(const uint64_t* un, int s, uint64_t* r) {
  for (int i = 0; i < n - 1; ++i) r[i] = (un[i] >> s) | (s == 0 ? 0 : un[i + 1] << (64 - s));
  r[n - 1] = un[n - 1] >> s;
}

// Long division on 64-bit digits (Knuth's algorithm D) with both lengths fixed at compile
// time, so the loops unroll and the digits stay in registers.
template <int n, int m>
void DivModN(const uint64_t* u, const uint64_t* v, uint64_t* q, uint64_t* r) {
  uint64_t vn[4], un[9];
  const int s = Normalise<n, m>(u, v, vn, un);
  const uint64_t vTop = vn[n - 1];
  const Estimator estimate(vTop, m - n >= 1);

  if constexpr (n == 1) {
    uint64_t rem = un[m];
    for (int j = m - 1; j >= 0; --j) {
      const uint64_t digit = estimate(rem, un[j], &rem);
      if (q != nullptr) q[j] = digit;
    }
    if (r != nullptr) r[0] = rem >> s;
  } else {
    const uint64_t vNext = vn[n - 2];
    for (int j = m - n; j >= 0; --j) {
      // Estimate the digit from the top two digits, then correct it at most twice.
      uint64_t qhat, rhat;
      bool rhatOverflow = false;
      if (un[j + n] >= vTop) {
        qhat = ~uint64_t{0};
        const u128 t = u128{un[j + n - 1]} + vTop;
        rhat = static_cast<uint64_t>(t);
        rhatOverflow = (t >> 64) != 0;
      } else {
        qhat = estimate(un[j + n], un[j + n - 1], &rhat);
      }
      while (!rhatOverflow && u128{qhat} * vNext > ((u128{rhat} << 64) | un[j + n - 2])) {
        --qhat;
        const u128 t = u128{rhat} + vTop;
        rhat = static_cast<uint64_t>(t);
        rhatOverflow = (t >> 64) != 0;
      }
      // un[j .. j+n] -= qhat × vn.
      uint64_t mulCarry = 0, borrow = 0;
#pragma GCC unroll 4
      for (int i = 0; i < n; ++i) {
        const u128 p = u128{qhat} * vn[i] + mulCarry;
        mulCarry = static_cast<uint64_t>(p >> 64);
        const u128 d = u128{un[i + j]} - static_cast<uint64_t>(p) - borrow;
        un[i + j] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
      }
      const u128 d = u128{un[j + n]} - mulCarry - borrow;
      un[j + n] = static_cast<uint64_t>(d);
      if ((d >> 64) != 0) {
        // The estimate was one too large: add the divisor back.
        --qhat;
        uint64_t carry = 0;
#pragma GCC unroll 4
        for (int i = 0; i < n; ++i) {
          const u128 t = u128{un[i + j]} + vn[i] + carry;
          un[i + j] = static_cast<uint64_t>(t);
          carry = static_cast<uint64_t>(t >> 64);
        }
        un[j + n] += carry;
      }
      if (q != nullptr) q[j] = qhat;
    }
    if (r != nullptr) Denormalise<n>(un, s, r);
  }
}

// The remainder of u (m limbs) by v (n >= 2 limbs): the digits come from the top three limbs of
// the partial remainder and the top two of the divisor (Div3by2), the rest of the divisor is
// subtracted with the digit, and a borrow out adds the divisor back once.
template <int n, int m>
void RemFixedN(const uint64_t* u, const uint64_t* v, uint64_t* r) {
  uint64_t vn[4], un[9];
  const int s = Normalise<n, m>(u, v, vn, un);
  const uint64_t d1 = vn[n - 1], d0 = vn[n - 2];
  const uint64_t inv = Reciprocal3by2(d1, d0);
  for (int j = m - n; j >= 0; --j) {
    uint64_t* np = un + j;  // the window np[0 .. n] of the partial remainder
    if (np[n] == d1 && np[n - 1] == d0) {
      // The digit is 2^64 - 1: the top two limbs cannot give it to Div3by2.
      uint64_t mulCarry = 0, borrow = 0;
#pragma GCC unroll 4
      for (int i = 0; i < n; ++i) {
        const u128 p = u128{~uint64_t{0}} * vn[i] + mulCarry;
        mulCarry = static_cast<uint64_t>(p >> 64);
        const u128 d = u128{np[i]} - static_cast<uint64_t>(p) - borrow;
        np[i] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
      }
      np[n] = 0;
      continue;
    }
    u128 rem;
    const uint64_t q = Div3by2(np[n], np[n - 1], np[n - 2], d1, d0, inv, &rem);
    // np[0 .. n-3] -= q × vn[0 .. n-3]; the borrow comes off the remainder's two limbs.
    uint64_t mulCarry = 0, borrow = 0;
#pragma GCC unroll 4
    for (int i = 0; i < n - 2; ++i) {
      const u128 p = u128{q} * vn[i] + mulCarry;
      mulCarry = static_cast<uint64_t>(p >> 64);
      const u128 d = u128{np[i]} - static_cast<uint64_t>(p) - borrow;
      np[i] = static_cast<uint64_t>(d);
      borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    const u128 owed = u128{mulCarry} + borrow;
    const bool under = rem < owed;
    rem -= owed;
    np[n - 2] = static_cast<uint64_t>(rem);
    np[n - 1] = static_cast<uint64_t>(rem >> 64);
    np[n] = 0;
    if (under) {
      // The digit was one too large: add the divisor back.
      uint64_t carry = 0;
#pragma GCC unroll 4
      for (int i = 0; i < n; ++i) {
        const u128 t = u128{np[i]} + vn[i] + carry;
        np[i] = static_cast<uint64_t>(t);
        carry = static_cast<uint64_t>(t >> 64);
      }
    }
  }
  Denormalise<n>(un, s, r);
}

template <int n, std::size_t... ms>
constexpr auto RemTableFor(std::index_sequence<ms...>) {
  using Fn = void (*)(const uint64_t*, const uint64_t*, uint64_t*);
  return std::array<Fn, sizeof...(ms)>{
      (ms + 1 >= n ? &RemFixedN<n, (ms + 1 >= n ? ms + 1 : n)> : nullptr)...};
}

// By divisor length 2 to 4, then dividend length 1 to 8.
constexpr std::array kRemTable = {RemTableFor<2>(std::make_index_sequence<8>()),
                                  RemTableFor<3>(std::make_index_sequence<8>()),
                                  RemTableFor<4>(std::make_index_sequence<8>())};

template <int n, std::size_t... ms>
constexpr auto TableFor(std::index_sequence<ms...>) {
  using Fn = void (*)(const uint64_t*, const uint64_t*, uint64_t*, uint64_t*);
  return std::array<Fn, sizeof...(ms)>{
      (ms + 1 >= n ? &DivModN<n, (ms + 1 >= n ? ms + 1 : n)> : nullptr)...};
}

// By divisor length, then dividend length 1 to 8.
constexpr std::array kDivTable = {
    TableFor<1>(std::make_index_sequence<8>()), TableFor<2>(std::make_index_sequence<8>()),
    TableFor<3>(std::make_index_sequence<8>()), TableFor<4>(std::make_index_sequence<8>())};

}  // namespace

void DivMod(const uint64_t* u, int m, const uint64_t* v, int n, uint64_t* q, uint64_t* r) {
  kDivTable[n - 1][m - 1](u, v, q, r);
}

void RemFixed(const uint64_t* u, int m, const uint64_t* v, int n, uint64_t* r) {
  kRemTable[n - 2][m - 1](u, v, r);
}

}  // namespace wuzo_chain::cvm::common::cvmutils::arith
