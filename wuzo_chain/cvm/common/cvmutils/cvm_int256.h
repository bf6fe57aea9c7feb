#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/bigint/bigint.h"

namespace wuzo_chain::cvm::common::cvmutils {

using platform::bigint::BigInt;

// The word of the contract machine. An operation computes the exact integer result, brings it
// back into [0, 2^256) and stores it in the word it is applied to (the target), which it
// returns. Words live in four limbs; only a word made by New of a negative number or by
// FromBigInt of a value outside [0, 2^256) holds a big integer, and only until the first
// reducing operation. Not safe for concurrent use.
class Int {
 public:
  // Little-endian 64-bit limbs.
  using Words = std::array<uint64_t, 4>;

  Int() = default;
  Int(const Int& o) : w_(o.w_), big_(o.big_ ? std::make_unique<BigInt>(*o.big_) : nullptr) {}
  Int& operator=(const Int& o) {
    if (big_ == nullptr && o.big_ == nullptr) {
      w_ = o.w_;
      return *this;
    }
    return AssignHeld(o);
  }
  Int(Int&&) noexcept = default;
  Int& operator=(Int&&) noexcept = default;

  static Int New(int64_t v);
  // A copy of x, sign included, not reduced.
  static Int FromBigInt(const BigInt& x);
  static Int FromWords(const Words& w) {
    Int r;
    r.w_ = w;
    return r;
  }

  Int& Add(const Int& y);
  Int& Sub(const Int& y);
  Int& Mul(const Int& y);
  Int& Div(const Int& y);
  // The returned word is the quotient; the target is left as the machine's rule has it: the
  // quotient when both read positive, the unsigned quotient of the magnitudes when only the
  // target reads positive, unchanged otherwise.
  Int SDiv(const Int& y);
  Int& Mod(const Int& m);
  // The signed remainder: |a| mod |m| on the signed readings, with the sign of a.
  Int& SMod(const Int& m);
  Int& AddMod(const Int& y, const Int& m);
  Int& MulMod(const Int& y, const Int& m);
  Int& Exp(const Int& e);
  Int& SignExtend(const Int& baseBytes);

  bool LT(const Int& y) const;
  bool GT(const Int& y) const;
  bool SLT(const Int& y) const;
  bool SGT(const Int& y) const;
  bool EQ(const Int& y) const;
  // A value held negative also counts as zero.
  bool IsZero() const;

  Int& And(const Int& y);
  Int& Or(const Int& y);
  Int& XOr(const Int& y);
  Int& Not();
  Int& SHL(uint64_t n);
  Int& SHR(uint64_t n);
  Int& SAR(uint64_t n);

  // Byte n counted from the least significant one; 0 outside 0 to 31.
  uint8_t ByteAt(int64_t n) const;
  // The signed reading of the reduced value, in [-2^255, 2^255).
  Int GetSigned() const;
  // 0, 1 or -1 for the signed reading; 0 for a value held negative.
  int64_t SignV1() const;
  // (0 - y) reduced; the target is not used.
  Int NegV1(const Int& y) const;
  // The minimal big-endian bytes of the magnitude, for map keys.
  std::string AsStringKey() const;
  Int Clone() const { return *this; }

  // The value as held.
  BigInt ToBig() const;
  // True while the word holds a value outside [0, 2^256).
  bool Held() const { return big_ != nullptr; }
  // The reduced value's limbs, without changing the word.
  Words Reduced() const { return big_ == nullptr ? w_ : ReducedHeld(); }
  // The limbs of a word in range (Held() false).
  const Words& words() const { return w_; }

 private:
  Int& AssignHeld(const Int& o);  // the copy when either word holds a big integer
  Words ReducedHeld() const;
  void SetBig(BigInt v);  // stores v reduced
  void Reduce();

  Words w_{};
  std::unique_ptr<BigInt> big_;
};

// Package constants, valid after Init.
extern BigInt uint256MAX;
extern BigInt int256MAX;
extern BigInt bit256;
extern BigInt one;
extern int maxBits;

// 2^bits - 1.
BigInt maxUint(unsigned bits);
// 2^n.
BigInt bit(unsigned n);
// x^y, 1 when y <= 0.
BigInt pow(int64_t x, int64_t y);

}  // namespace wuzo_chain::cvm::common::cvmutils
