/*
 * Checks the machine word at the edges of its range: wrapping, zero divisors, signed readings,
 * values held outside the range, and a target that is also its own argument. Words are built from
 * big integers with W, and results are compared as hexadecimal text of the value as held, so a
 * missing reduction shows up as a difference. Init must have run before these tests, since the
 * held paths and the constants test read its globals.
 */
#include "wuzo_chain/cvm/common/cvmutils/cvm_int256.h"

#include <gtest/gtest.h>

#include <string>

namespace wuzo_chain::cvm::common::cvmutils {
namespace cvm_int256_test {

BigInt P2(unsigned n) { return BigInt::Pow2(n); }
// 2^256 - k.
BigInt Top(int64_t k) { return P2(256) - BigInt(k); }
// An out-of-range v stays held, so W(P2(256)) is not yet zero.
Int W(const BigInt& v) { return Int::FromBigInt(v); }
// ToBig keeps the sign, so a word held at -5 prints as "-5" and not as its reduced form.
std::string Hex(const Int& x) { return x.ToBig().Text(16); }
std::string Hex(const BigInt& x) { return x.Text(16); }

TEST(IntTest, EdgeCases) {
  struct Case {
    const char* name;
    // The operations mostly return a reference to the temporary word that W made; storing an Int
    // copies the result before that temporary ends.
    Int got;
    BigInt want;
  };
  // Negative words are written as Top(k), the two's complement of -k. Note the rounding: -7
  // divided by 2 gives -3, towards zero, while -7 shifted right by 1 gives -4, downwards.
  const Case cases[] = {
      {"add wraps", W(Top(1)).Add(W(1)), 0},
      {"sub wraps", W(0).Sub(W(1)), Top(1)},
      {"not 0", W(0).Not(), Top(1)},
      {"div by 0", W(7).Div(W(0)), 0},
      {"sdiv by 0", W(Top(7)).SDiv(W(0)), 0},
      {"mod by 0", W(7).Mod(W(0)), 0},
      {"smod by 0", W(Top(7)).SMod(W(0)), 0},
      {"addmod by 0", W(7).AddMod(W(1), W(0)), 0},
      {"mulmod by 0", W(7).MulMod(W(3), W(0)), 0},
      {"sdiv -7 by 2", W(Top(7)).SDiv(W(2)), Top(3)},
      {"sdiv 7 by -2", W(7).SDiv(W(Top(2))), Top(3)},
      {"sdiv -7 by -2", W(Top(7)).SDiv(W(Top(2))), 3},
      {"sdiv 7 by 2", W(7).SDiv(W(2)), 3},
      {"sdiv -2^255 by -1", W(P2(255)).SDiv(W(Top(1))), P2(255)},
      {"smod -8 by 3", W(Top(8)).SMod(W(3)), Top(2)},
      {"smod 8 by -3", W(8).SMod(W(Top(3))), 2},
      {"smod -8 by -3", W(Top(8)).SMod(W(Top(3))), Top(2)},
      {"mod -8 by 3 is unsigned", W(Top(8)).Mod(W(3)), BigInt::EuclidRem(Top(8), 3)},
      {"addmod exact sum", W(Top(1)).AddMod(W(2), W(3)), 2},
      {"addmod of maxima", W(Top(1)).AddMod(W(Top(1)), W(Top(1))), 0},
      {"mulmod exact product", W(Top(1)).MulMod(W(Top(1)), W(12)), 9},
      {"exp 2^256", W(2).Exp(W(256)), 0},
      {"exp 0^0", W(0).Exp(W(0)), 1},
      {"exp 2^255", W(2).Exp(W(255)), P2(255)},
      {"exp huge exponent", W(3).Exp(W(Top(1))), BigInt::PowMod(3, Top(1), P2(256))},
      {"signextend 0xff at 0", W(0xff).SignExtend(W(0)), Top(1)},
      {"signextend 0x17f at 0", W(0x17f).SignExtend(W(0)), 0x7f},
      {"signextend at 31", W(0x17f).SignExtend(W(31)), 0x17f},
      {"signextend at 2^200", W(0x80).SignExtend(W(P2(200))), 0x80},
      {"shl 255", W(1).SHL(255), P2(255)},
      {"shl 256", W(1).SHL(256), 0},
      {"shr 255", W(P2(255)).SHR(255), 1},
      {"sar 2^255 by 255", W(P2(255)).SAR(255), Top(1)},
      {"sar 2^255 by 256", W(P2(255)).SAR(256), Top(1)},
      {"sar 2^255 by 2^64-1", W(P2(255)).SAR(~uint64_t{0}), Top(1)},
      {"sar 1 by 256", W(1).SAR(256), 0},
      {"sar -7 by 1", W(Top(7)).SAR(1), Top(4)},
      {"getsigned 2^255", W(P2(255)).GetSigned(), BigInt(0) - P2(255)},
      {"getsigned 2^255-1", W(P2(255) - BigInt(1)).GetSigned(), P2(255) - BigInt(1)},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.got), Hex(c.want)) << c.name;

  // The same limbs are the greatest unsigned word and the signed -1, so LT and SLT against 0 must
  // disagree.
  EXPECT_FALSE(W(Top(1)).LT(W(0)));
  EXPECT_TRUE(W(Top(1)).SLT(W(0)));
  EXPECT_TRUE(W(0).SGT(W(Top(1))));
  const Int x = W(0x1234);
  EXPECT_EQ(x.ByteAt(0), 0x34);
  EXPECT_EQ(x.ByteAt(1), 0x12);
  EXPECT_EQ(x.ByteAt(2), 0);
  // All 32 bytes of this word are 0xff, so a 0 can only come from the range check.
  EXPECT_EQ(W(Top(1)).ByteAt(32), 0);
  EXPECT_EQ(W(Top(1)).ByteAt(-1), 0);
  EXPECT_EQ(x.AsStringKey(), std::string("\x12\x34"));
  EXPECT_EQ(W(0).AsStringKey(), "");
  EXPECT_EQ(W(0).SignV1(), 0);
  EXPECT_EQ(W(5).SignV1(), 1);
  EXPECT_EQ(W(P2(255)).SignV1(), -1);
}

// Where each case of the signed division leaves the target.
TEST(IntTest, SDivLeavesTheTargetAsTheRuleSays) {
  Int a = W(7);
  EXPECT_EQ(Hex(a.SDiv(W(2))), "3");
  EXPECT_EQ(Hex(a), "3");
  a = W(7);
  EXPECT_EQ(Hex(a.SDiv(W(Top(2)))), Hex(Top(3)));
  EXPECT_EQ(Hex(a), "3");  // the unsigned quotient of the magnitudes
  a = W(Top(7));
  EXPECT_EQ(Hex(a.SDiv(W(Top(2)))), "3");
  EXPECT_EQ(Hex(a), Hex(Top(7)));
  // The previous call left the target at -7, so the same word can be divided again.
  EXPECT_EQ(Hex(a.SDiv(W(2))), Hex(Top(3)));
  EXPECT_EQ(Hex(a), Hex(Top(7)));
}

TEST(IntTest, ConstructorsHoldExactlyUntilReduced) {
  Int n = Int::New(-5);
  EXPECT_TRUE(n.Held());
  EXPECT_EQ(Hex(n), "-5");
  EXPECT_TRUE(n.IsZero());  // a value held negative counts as zero
  EXPECT_EQ(n.SignV1(), 0);
  // Adding zero is enough to reduce: the held -5 becomes 2^256 - 5.
  EXPECT_EQ(Hex(n.Add(W(0))), Hex(Top(5)));
  EXPECT_FALSE(n.Held());

  Int big = W(P2(256));
  EXPECT_EQ(Hex(big), Hex(P2(256)));
  EXPECT_FALSE(big.EQ(W(0)));
  EXPECT_FALSE(big.IsZero());
  // Or with zero changes no bit but reduces 2^256 to 0, so the comparison that failed above now
  // holds.
  big.Or(W(0));
  EXPECT_TRUE(big.EQ(W(0)));

  // Division and remainder of held values are Euclidean before the reduction.
  EXPECT_EQ(Hex(Int::New(-7).Div(W(2))), Hex(Top(4)));
  // -7 is -4 times 2 plus 1, and a Euclidean remainder is not negative.
  EXPECT_EQ(Hex(Int::New(-7).Mod(W(2))), "1");
  EXPECT_EQ(Hex(Int::New(-7).SHR(1)), Hex(Top(4)));
  EXPECT_EQ(Hex(W(P2(256) + BigInt(7)).Mod(W(P2(256)))), "7");
  // 2^256 leaves 2 modulo 7, so the exact sum leaves 0; reducing the held addend to 0 first would
  // give 5.
  EXPECT_EQ(Hex(W(5).AddMod(W(P2(256)), W(7))), Hex(BigInt::EuclidRem(P2(256) + BigInt(5), 7)));
  EXPECT_EQ(Hex(W(5).AddMod(W(1), Int::New(-7))), "0");  // a modulus held negative gives 0
  EXPECT_EQ(Hex(W(2).Exp(W(P2(256) + BigInt(1)))), "0");
  // Arguments stay as they were held.
  const Int arg = Int::New(-1);
  // Add reduces a copy of its argument's limbs, so arg must still be held afterwards.
  W(1).Add(arg);
  EXPECT_EQ(Hex(arg), "-1");
}

TEST(IntTest, CopiesAreIndependent) {
  BigInt source = P2(300);
  Int fromBig = W(source);
  // Changing the source after the word was made shows that the word has its own big integer.
  source = BigInt(1);
  EXPECT_EQ(Hex(fromBig), Hex(P2(300)));
  Int a = W(10);
  Int c = a.Clone();
  c.Add(W(1));
  EXPECT_EQ(Hex(a), "a");
  Int held = Int::New(-3);
  Int heldCopy = held.Clone();
  heldCopy.Not();
  EXPECT_EQ(Hex(held), "-3");
  // Not reduces the copy to 2^256 - 3 first, and the complement of that is 2.
  EXPECT_EQ(Hex(heldCopy), "2");
}

TEST(IntTest, TargetMayBeItsOwnArgument) {
  Int a = W(Top(1));
  // Twice 2^256 - 1 is 2^257 - 2, which wraps to 2^256 - 2.
  EXPECT_EQ(Hex(a.Add(a)), Hex(Top(2)));
  Int b = W(P2(200) + BigInt(3));
  // The exact square is 2^400 + 6 * 2^200 + 9; the first term falls outside the word.
  EXPECT_EQ(Hex(b.Mul(b)),
            Hex(BigInt::ModPow2((P2(200) + BigInt(3)) * (P2(200) + BigInt(3)), 256)));
  Int c = W(12345);
  EXPECT_EQ(Hex(c.Div(c)), "1");
  Int d = W(12345);
  // All three operands are one word, so the modulus must be read before the target is overwritten.
  EXPECT_EQ(Hex(d.MulMod(d, d)), "0");
}

TEST(IntTest, Constants) {
  EXPECT_EQ(Hex(uint256MAX), Hex(Top(1)));
  // The constant is 2^255 itself, not 2^255 - 1.
  EXPECT_EQ(Hex(int256MAX), Hex(P2(255)));
  EXPECT_EQ(Hex(bit256), Hex(P2(256)));
  EXPECT_EQ(one, BigInt(1));
  EXPECT_EQ(maxBits, 256);
  EXPECT_EQ(pow(-3, 3), BigInt(-27));
  EXPECT_EQ(pow(5, 0), BigInt(1));
  EXPECT_EQ(pow(5, -2), BigInt(1));
}

}  // namespace cvm_int256_test
}  // namespace wuzo_chain::cvm::common::cvmutils
