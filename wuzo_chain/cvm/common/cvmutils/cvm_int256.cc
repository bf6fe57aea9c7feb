/*
 * Arithmetic, comparison and conversion of 256-bit machine words. Operations whose result depends
 * only on the value modulo 2^256 first fold a held big integer into the four limbs with Reduce,
 * then work on the limbs. Division, remainder, comparison and right shift take a separate BigInt
 * path when an operand is held, since reducing first could change the answer; their results come
 * back through SetBig. The masks and moduli are package globals, so Init must have run before a
 * held word is reduced or a negative signed reading is taken.
 */
#include "wuzo_chain/cvm/common/cvmutils/cvm_int256.h"

#include "wuzo_chain/cvm/common/cvmutils/word_arith.h"

namespace wuzo_chain::cvm::common::cvmutils {

using namespace arith;

BigInt uint256MAX;
BigInt int256MAX;
BigInt bit256;
BigInt one;
int maxBits = 0;

BigInt maxUint(unsigned bits) { return BigInt::Pow2(bits) - BigInt(1); }

BigInt bit(unsigned n) { return BigInt::Pow2(n); }

BigInt pow(int64_t x, int64_t y) {
  if (y <= 0) return BigInt(1);
  return BigInt::Pow(BigInt(x), static_cast<unsigned long>(y));
}

namespace {

constexpr U256 kOne = {1, 0, 0, 0};

bool IsOne(const U256& a) { return a[0] == 1 && (a[1] | a[2] | a[3]) == 0; }

}  // namespace

Int& Int::AssignHeld(const Int& o) {
  if (this != &o) {
    w_ = o.w_;
    // A deep copy, so two words never share one big integer; when o holds none, the one held here
    // is dropped.
    big_ = o.big_ ? std::make_unique<BigInt>(*o.big_) : nullptr;
  }
  return *this;
}

Int Int::New(int64_t v) {
  Int r;
  if (v < 0) {
    r.big_ = std::make_unique<BigInt>(v);
  } else {
    r.w_[0] = static_cast<uint64_t>(v);
  }
  return r;
}

Int Int::FromBigInt(const BigInt& x) {
  Int r;
  // 2^256 has 257 bits and is held, while 2^256 - 1 has 256 and fits the limbs.
  if (x.Sign() < 0 || x.BitLen() > 256) {
    r.big_ = std::make_unique<BigInt>(x);
  } else {
    x.LowLimbs(r.w_);
  }
  return r;
}

BigInt Int::ToBig() const { return big_ ? *big_ : BigInt::FromLimbs(w_); }

// The mask reads a negative value in two's complement, so a held -5 gives 2^256 - 5.
Int::Words Int::ReducedHeld() const {
  Words r;
  (*big_ & uint256MAX).LowLimbs(r);
  return r;
}

void Int::Reduce() {
  if (big_) {
    // Reduced reads big_, so the limbs must be filled before big_ is released.
    w_ = Reduced();
    big_.reset();
  }
}

void Int::SetBig(BigInt v) {
  big_.reset();
  (v & uint256MAX).LowLimbs(w_);
}

Int& Int::Add(const Int& y) {
  // The copy is taken before w_ changes, so y may be the target itself. The carry out is dropped,
  // which is the reduction.
  const U256 b = y.Reduced();
  Reduce();
  arith::Add(w_, w_, b);
  return *this;
}

Int& Int::Sub(const Int& y) {
  const U256 b = y.Reduced();
  Reduce();
  arith::Sub(w_, w_, b);
  return *this;
}

Int& Int::Mul(const Int& y) {
  const U256 b = y.Reduced();
  Reduce();
  w_ = MulTrunc(w_, b);
  return *this;
}

// Values held outside the range divide exactly (Euclidean) before the reduction.
Int& Int::Div(const Int& y) {
  // Reducing first would change the quotient: a held -7 divided by 2 gives -4, stored as 2^256 -
  // 4, but (2^256 - 7) / 2 is 2^255 - 4.
  if (big_ || y.big_) {
    const BigInt b = y.ToBig();
    if (b.Sign() == 0) {
      SetBig(BigInt(0));
    } else {
      SetBig(BigInt::EuclidQuo(ToBig(), b));
    }
    return *this;
  }
  DivMod256(w_, y.w_, &w_, nullptr);
  return *this;
}

// Divides magnitudes and restores the sign, so quotients round towards zero. Where the target does
// not read positive, the work is done on a copy, q, and the target keeps its value.
Int Int::SDiv(const Int& y) {
  const int64_t sa = SignV1(), sb = y.SignV1();
  if (sa == 1 && sb == 1) {
    Div(y);
    return *this;
  }
  // Here y reads negative or zero. For 7 by -2 the target becomes 7 / 2 = 3 and the returned word
  // is 2^256 - 3; a zero divisor stays zero when negated.
  if (sa == 1) {
    Div(NegV1(y));
    return NegV1(*this);
  }
  if (sb == -1) {
    Int q = NegV1(*this);
    q.Div(NegV1(y));
    return q;
  }
  Int q = NegV1(*this);
  q.Div(y);
  return NegV1(q);
}

Int& Int::Mod(const Int& m) {
  // A held modulus must not be reduced: (2^256 + 7) mod 2^256 is 7, while the reduced modulus
  // would be 0.
  if (big_ || m.big_) {
    const BigInt a = ToBig(), mm = m.ToBig();
    if (mm.Sign() == 0 || mm == one || a.Sign() == 0) {
      SetBig(BigInt(0));
    } else {
      SetBig(BigInt::EuclidRem(a, mm));
    }
    return *this;
  }
  if (IsZero() || IsOne(m.w_)) {
    w_ = U256{};
    return *this;
  }
  DivMod256(w_, m.w_, nullptr, &w_);
  return *this;
}

Int& Int::SMod(const Int& m) {
  Reduce();
  const U256 mm = m.Reduced();
  if (arith::IsZero(w_) || arith::IsZero(mm)) {
    w_ = U256{};
    return *this;
  }
  const bool negative = Negative(w_);
  // Neg of 2^255 is 2^255 again, which read unsigned is the right magnitude.
  const U256 absA = negative ? Neg(w_) : w_;
  const U256 absM = Negative(mm) ? Neg(mm) : mm;
  U256 r;
  DivMod256(absA, absM, nullptr, &r);
  w_ = negative ? Neg(r) : r;
  return *this;
}

Int& Int::AddMod(const Int& y, const Int& m) {
  if (big_ || y.big_ || m.big_) {
    const BigInt mm = m.ToBig();
    BigInt r(0);
    // A zero or negative modulus gives 0 here, as does a modulus of 1.
    if (mm.Sign() > 0 && mm != one) {
      const BigInt s = ToBig() + y.ToBig();
      if (s.Sign() != 0) r = BigInt::EuclidRem(s, mm);
    }
    SetBig(std::move(r));
    return *this;
  }
  if (arith::IsZero(m.w_) || IsOne(m.w_)) {
    w_ = U256{};
    return *this;
  }
  uint64_t sum[5];
  U256 low;
  // The carry is kept as a fifth limb because the sum must not wrap before the remainder: 2^256 -
  // 1 plus 2, modulo 3, is 2, while the wrapped sum 1 would give 1.
  sum[4] = arith::Add(low, w_, y.w_);
  if (Compare(w_, m.w_) < 0 && Compare(y.w_, m.w_) < 0) {
    // Below twice the modulus: at most one subtraction, which also takes off a carry.
    if (sum[4] != 0 || Compare(low, m.w_) >= 0) arith::Sub(low, low, m.w_);
    w_ = low;
    return *this;
  }
  for (int i = 0; i < 4; ++i) sum[i] = low[i];
  w_ = ModWide(sum, 5, m.w_);
  return *this;
}

Int& Int::MulMod(const Int& y, const Int& m) {
  if (big_ || y.big_ || m.big_) {
    const BigInt mm = m.ToBig();
    BigInt r(0);
    if (mm.Sign() > 0 && mm != one) {
      const BigInt p = ToBig() * y.ToBig();
      if (p.Sign() != 0) r = BigInt::EuclidRem(p, mm);
    }
    SetBig(std::move(r));
    return *this;
  }
  if (arith::IsZero(m.w_) || IsOne(m.w_)) {
    w_ = U256{};
    return *this;
  }
  // The full 512-bit product is needed: (2^256 - 1)^2 modulo 12 is 9, because 2^256 leaves 4 and
  // (4 - 1)^2 = 9.
  uint64_t product[8];
  MulFull(product, w_, y.w_);
  w_ = ModWide(product, 8, m.w_);
  return *this;
}

Int& Int::Exp(const Int& e) {
  // The base only matters modulo 2^256; an exponent held at 2^256 or more needs the exact power.
  Reduce();
  // Reducing such an exponent would be wrong: 2^(2^256 + 1) is 0 in a word, but the reduced
  // exponent 1 would give 2. A negative one is reduced below.
  if (e.big_ && e.big_->Sign() > 0) {
    SetBig(BigInt::PowMod(ToBig(), *e.big_, bit256));
    return *this;
  }
  const U256 ex = e.Reduced();
  // A zero exponent runs no step and leaves 1, also for base 0. For exponent 5, binary 101, the
  // result goes from 1 to x, x^2, then x^4 times x.
  U256 result = kOne;
  const U256 base = w_;
  const int top = UsedLimbs(ex.data(), 4) - 1;
  for (int i = top; i >= 0; --i) {
    // Left to right from the exponent's highest set bit: at most 256 squarings.
    for (int b = i == top ? 63 - std::countl_zero(ex[i]) : 63; b >= 0; --b) {
      result = SqrTrunc(result);
      if ((ex[i] >> b) & 1) result = MulTrunc(result, base);
    }
  }
  w_ = result;
  return *this;
}

Int& Int::SignExtend(const Int& baseBytes) {
  Reduce();
  const U256 b = baseBytes.Reduced();
  // From index 31 on there are no bits above the sign bit to fill, so the word stays as it is,
  // apart from the reduction.
  if ((b[1] | b[2] | b[3]) != 0 || b[0] >= 31) return *this;
  // t is the sign bit's position: index 9 gives t = 79, which is bit 15 of limb 1.
  const unsigned t = static_cast<unsigned>(8 * b[0] + 7);
  const unsigned limb = t / 64, shift = t % 64;
  const bool set = (w_[limb] >> shift) & 1;
  // Bits up to t within its limb: mask of shift + 1 ones.
  const uint64_t low = shift == 63 ? ~uint64_t{0} : (uint64_t{1} << (shift + 1)) - 1;
  if (set) {
    w_[limb] |= ~low;
    for (unsigned i = limb + 1; i < 4; ++i) w_[i] = ~uint64_t{0};
  } else {
    w_[limb] &= low;
    for (unsigned i = limb + 1; i < 4; ++i) w_[i] = 0;
  }
  return *this;
}

bool Int::LT(const Int& y) const {
  // Held values compare exactly, so a held -1 is below 0 although its reduced form is the greatest
  // word.
  if (big_ || y.big_) return ToBig() < y.ToBig();
  return Compare(w_, y.w_) < 0;
}

bool Int::GT(const Int& y) const {
  if (big_ || y.big_) return ToBig() > y.ToBig();
  return Compare(w_, y.w_) > 0;
}

bool Int::EQ(const Int& y) const {
  if (big_ || y.big_) return ToBig() == y.ToBig();
  return w_ == y.w_;
}

namespace {

// Compares the signed readings of two reduced values.
int SignedCompare(const U256& a, const U256& b) {
  const bool na = Negative(a), nb = Negative(b);
  if (na != nb) return na ? -1 : 1;
  // With equal signs the unsigned order is the signed one: -7 is 2^256 - 7, below 2^256 - 2 for
  // -2.
  return Compare(a, b);
}

}  // namespace

bool Int::SLT(const Int& y) const { return SignedCompare(Reduced(), y.Reduced()) < 0; }

bool Int::SGT(const Int& y) const { return SignedCompare(Reduced(), y.Reduced()) > 0; }

bool Int::IsZero() const {
  if (big_) return big_->Sign() <= 0;
  return arith::IsZero(w_);
}

Int& Int::And(const Int& y) {
  const U256 b = y.Reduced();
  Reduce();
  for (int i = 0; i < 4; ++i) w_[i] &= b[i];
  return *this;
}

Int& Int::Or(const Int& y) {
  const U256 b = y.Reduced();
  Reduce();
  for (int i = 0; i < 4; ++i) w_[i] |= b[i];
  return *this;
}

Int& Int::XOr(const Int& y) {
  const U256 b = y.Reduced();
  Reduce();
  for (int i = 0; i < 4; ++i) w_[i] ^= b[i];
  return *this;
}

Int& Int::Not() {
  Reduce();
  for (auto& l : w_) l = ~l;
  return *this;
}

Int& Int::SHL(uint64_t n) {
  Reduce();
  // The count is capped before the narrowing cast; otherwise 2^32 would be cut to 0 and shift
  // nothing.
  w_ = Shl(w_, n >= 256 ? 256 : static_cast<unsigned>(n));
  return *this;
}

Int& Int::SHR(uint64_t n) {
  if (big_) {
    // The exact value is shifted before the reduction, so a held -7 shifted by 1 rounds down to
    // -4.
    SetBig(n >= 256 ? BigInt(0) : (*big_ >> static_cast<unsigned>(n)));
    return *this;
  }
  w_ = Shr(w_, n >= 256 ? 256 : static_cast<unsigned>(n));
  return *this;
}

Int& Int::SAR(uint64_t n) {
  Reduce();
  const uint64_t fill = Negative(w_) ? ~uint64_t{0} : 0;
  // Vacated bits take the sign, so a shift of 256 or more leaves all ones for a negative reading
  // and 0 otherwise.
  w_ = Shr(w_, n >= 256 ? 256 : static_cast<unsigned>(n), fill);
  return *this;
}

uint8_t Int::ByteAt(int64_t n) const {
  if (n < 0 || n > 31) return 0;
  if (big_) {
    const std::vector<uint8_t> b = big_->Bytes();
    // Bytes is big-endian, so byte n is counted back from its end.
    return static_cast<size_t>(n) < b.size() ? b[b.size() - 1 - n] : 0;
  }
  return static_cast<uint8_t>(w_[n / 8] >> (8 * (n % 8)));
}

Int Int::GetSigned() const {
  Int r;
  r.w_ = Reduced();
  // From 2^255 up the reading is the value less 2^256, so the result is a held negative word.
  if (Negative(r.w_)) r.big_ = std::make_unique<BigInt>(BigInt::FromLimbs(r.w_) - bit256);
  return r;
}

int64_t Int::SignV1() const {
  if (big_) return big_->Sign() < 0 ? 0 : -1;  // held non-negative means at least 2^256
  if (arith::IsZero(w_)) return 0;
  return Negative(w_) ? -1 : 1;
}

Int Int::NegV1(const Int& y) const { return FromWords(Neg(y.Reduced())); }

std::string Int::AsStringKey() const {
  if (big_) {
    const std::vector<uint8_t> b = big_->Bytes();
    return std::string(b.begin(), b.end());
  }
  std::string s;
  bool started = false;
  for (int i = 31; i >= 0; --i) {
    const char c = static_cast<char>(w_[i / 8] >> (8 * (i % 8)));
    // Only leading zero bytes are skipped: 0x1200 gives two bytes, and zero gives the empty
    // string.
    if (c != 0) started = true;
    if (started) s.push_back(c);
  }
  return s;
}

}  // namespace wuzo_chain::cvm::common::cvmutils
