/*
 * Checks padding, 256-bit wrapping and the shared powers of two.
 */
#include "wuzo_chain/cvm/common/math/big.h"

#include <gtest/gtest.h>

namespace wuzo_chain::cvm::common::math {
namespace {

using B = std::vector<uint8_t>;

class MathTest : public ::testing::Test {
 protected:
  // The shared values are unset until Init runs, and U256Bytes depends on one of them.
  void SetUp() override { Init(); }
};

TEST_F(MathTest, PaddedAndU256Bytes) {
  B one(32);
  one[31] = 1;
  EXPECT_EQ(PaddedBigBytes(BigInt(1), 32), one);
  // 256 bits / 8 = 32 reaches 4, so all 32 bytes come back uncut.
  EXPECT_EQ(PaddedBigBytes(tt256m1, 4), B(32, 0xff));
  EXPECT_EQ(PaddedBigBytes(BigInt(0x1234), 2), (B{0x12, 0x34}));
  EXPECT_EQ(PaddedBigBytes(BigInt(0x12), 0), B{0x12});
  BigInt minusOne(-1);
  EXPECT_EQ(U256Bytes(minusOne), B(32, 0xff));
  EXPECT_EQ(minusOne, tt256m1);
  // 2^256 + 5 loses its top bit and leaves 5, in the argument as well as in the bytes.
  BigInt wide = tt256 + BigInt(5);
  EXPECT_EQ(U256Bytes(wide).back(), 5);
  EXPECT_EQ(wide, BigInt(5));
}

TEST_F(MathTest, Values) {
  EXPECT_EQ(BigPow(2, 255), tt255);
  EXPECT_EQ(BigPow(-2, 3), BigInt(-8));
  EXPECT_EQ(BigPow(7, 0), BigInt(1));
  EXPECT_EQ(BigPow(7, -1), BigInt(1));
  EXPECT_EQ(tt63.Text(10), "9223372036854775808");
  EXPECT_EQ(MaxBig63, BigInt(MaxInt64));
  EXPECT_EQ(MaxBig256, tt256m1);
  EXPECT_NE(&MaxBig256, &tt256m1);
  EXPECT_EQ(MinInt32, -2147483648LL);
}

}  // namespace
}  // namespace wuzo_chain::cvm::common::math
