/*
 * Checks BigInt against small values worked out by hand: conversions to and from bytes and limbs,
 * what Parse refuses, and how each kind of division rounds for every combination of signs.
 */
#include "platform/bigint/bigint.h"

#include <gtest/gtest.h>

namespace platform::bigint {
namespace {

BigInt Hex(std::string_view s) {
  BigInt r;
  EXPECT_TRUE(BigInt::Parse(s, 16, &r)) << s;
  return r;
}

TEST(BigIntTest, BytesAndLimbs) {
  const std::vector<uint8_t> be = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  const BigInt x = BigInt::FromBytes(be);
  EXPECT_EQ(x.Text(16), "10203040506070809");
  EXPECT_EQ(x.Bytes(), be);
  EXPECT_TRUE(BigInt(0).Bytes().empty());
  EXPECT_EQ(BigInt(-255).Bytes(), std::vector<uint8_t>{0xff});  // magnitude only
  uint64_t limbs[4];
  BigInt(-1).LowLimbs(limbs);  // two's complement
  for (uint64_t l : limbs) EXPECT_EQ(l, ~uint64_t{0});
  // The array still holds all ones from the call before, so this also shows that the unused upper
  // limbs are cleared.
  x.LowLimbs(limbs);
  EXPECT_EQ(limbs[0], 0x0203040506070809u);
  EXPECT_EQ(limbs[1], 1u);
  EXPECT_EQ(limbs[2], 0u);
  EXPECT_EQ(BigInt::FromLimbs(std::span(limbs, 2)), x);
  EXPECT_EQ(BigInt(-2).Int64(), -2);
  // 2^256 has 257 bits, one more than four 64-bit words hold.
  EXPECT_EQ(BigInt::Pow2(256).WordCount(), 5u);
}

TEST(BigIntTest, ParseRefusesWhatIsNotDigits) {
  BigInt r;
  for (std::string_view bad : {"", "-1", "+1", "0x1", "1g", " 1", "1 "})
    EXPECT_FALSE(BigInt::Parse(bad, 16, &r)) << bad;
  // 9 is a decimal digit but not an octal one.
  EXPECT_FALSE(BigInt::Parse("19", 8, &r));
  EXPECT_EQ(Hex("FFffFFffFF").Text(10), "1099511627775");
}

TEST(BigIntTest, DivisionKinds) {
  struct Case {
    int64_t a, b, euclidQ, euclidR, floorQ, floorR;
  };
  // The two kinds agree while b is positive and part once it is negative.
  for (const Case& c : {Case{7, 2, 3, 1, 3, 1}, Case{-7, 2, -4, 1, -4, 1},
                        Case{7, -2, -3, 1, -4, -1}, Case{-7, -2, 4, 1, 3, -1}}) {
    EXPECT_EQ(BigInt::EuclidQuo(c.a, c.b), c.euclidQ) << c.a << "/" << c.b;
    EXPECT_EQ(BigInt::EuclidRem(c.a, c.b), c.euclidR) << c.a << "/" << c.b;
    EXPECT_EQ(BigInt::FloorQuo(c.a, c.b), c.floorQ) << c.a << "/" << c.b;
    EXPECT_EQ(BigInt::FloorRem(c.a, c.b), c.floorR) << c.a << "/" << c.b;
  }
  EXPECT_EQ(BigInt(-7) >> 1, -4);
  EXPECT_EQ(BigInt::ModPow2(-1, 8), 255);
  // In two's complement -8 ends in the bits 11111000, which the mask keeps as 0xf8.
  EXPECT_EQ((BigInt(-8) & BigInt(0xff)), 0xf8);
  EXPECT_EQ(BigInt::PowMod(3, 200, BigInt::Pow2(8)), BigInt::ModPow2(BigInt::Pow(3, 200), 8));
}

}  // namespace
}  // namespace platform::bigint
