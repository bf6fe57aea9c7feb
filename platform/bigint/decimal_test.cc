/*
 * Checks the decimal helpers against a fixture file and against a few edge cases written out by
 * hand. Each fixture line starts with a kind that selects the function to run and the fields to
 * read; doubles are stored as hexadecimal bit patterns, so no decimal parsing can blur them. The
 * hand-written cases cover refusals, negative operands and sums around zero.
 */
#include "platform/bigint/decimal.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/testenv/testenv.h"

namespace platform::bigint {
namespace {

// Parse takes no sign, so the minus is cut off here and applied afterwards.
BigInt Dec(const std::string& s) {
  BigInt r;
  bool neg = !s.empty() && s[0] == '-';
  EXPECT_TRUE(BigInt::Parse(neg ? s.substr(1) : s, 10, &r)) << s;
  return neg ? r.Neg() : r;
}

double FromBits(const std::string& hex) { return std::bit_cast<double>(std::stoull(hex, 0, 16)); }

// Every line of the fixture file that python's decimal module made.
TEST(DecimalTest, MatchesPythonDecimalFixtures) {
  std::ifstream in(platform::testenv::SourcePath("platform/bigint/testdata/decimal_fixtures.txt"));
  ASSERT_TRUE(in) << "fixtures missing";
  std::string line;
  int shorts = 0, muls = 0, prices = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    if (kind == "short") {
      std::string b, digits;
      int64_t exp;
      f >> b >> digits >> exp;
      auto d = ShortestDecimal(FromBits(b));
      ASSERT_TRUE(d) << line;
      EXPECT_EQ(d->Digits, Dec(digits)) << line;
      EXPECT_EQ(d->Exp, exp) << line;
      shorts++;
    } else if (kind == "mul") {
      std::string a, b, want;
      f >> a >> b >> want;
      auto got = MulTruncShortest(Dec(a), FromBits(b));
      ASSERT_TRUE(got) << line;
      EXPECT_EQ(got->Text(10), want) << line;
      muls++;
    } else if (kind == "price") {
      std::string num, den, b;
      unsigned places;
      f >> num >> den >> places >> b;
      auto got = RoundedQuotient(Dec(num), Dec(den), places);
      ASSERT_TRUE(got) << line;
      // Comparing bits makes a difference in the last place fail, and tells 0.0 from -0.0.
      EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(FromBits(b))) << line;
      prices++;
    }
  }
  // Lines of an unknown kind are passed over silently, so these floors keep an empty or cut-off
  // fixture file from passing with little checked.
  EXPECT_GT(shorts, 50);
  EXPECT_GT(muls, 100);
  EXPECT_GT(prices, 20);
}

TEST(DecimalTest, RefusesWhatHasNoDecimal) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(ShortestDecimal(inf));
  EXPECT_FALSE(ShortestDecimal(std::nan("")));
  EXPECT_FALSE(MulTruncShortest(BigInt(10), -inf));
  EXPECT_FALSE(RoundedQuotient(BigInt(1), BigInt(0), 8));
  // Negative products truncate toward zero, not toward minus infinity.
  EXPECT_EQ(*MulTruncShortest(BigInt(-7), 0.5), BigInt(-3));
  // -0.5 at zero places is a tie, and it goes away from zero to -1.
  EXPECT_EQ(*RoundedQuotient(BigInt(-5), BigInt(10), 0), -1.0);
}

TEST(DecimalTest, MagnitudesAndDeltas) {
  EXPECT_EQ(MagnitudeBytes(BigInt(0)), "");
  // 258 is 0x0102; the sign is dropped.
  EXPECT_EQ(MagnitudeBytes(BigInt(-258)), std::string("\x01\x02", 2));
  EXPECT_EQ(FromMagnitude(""), BigInt(0));
  // Leading zero bytes are accepted on input, although MagnitudeBytes does not write them.
  EXPECT_EQ(FromMagnitude(std::string("\x00\x01\x02", 3)), BigInt(258));
  BigInt big = BigInt::Pow2(200);
  EXPECT_EQ(FromMagnitude(MagnitudeBytes(big)), big);
  // A sum of exactly zero is still allowed; one less is refused.
  EXPECT_EQ(*AddNonNegative(BigInt(5), BigInt(-5)), BigInt(0));
  EXPECT_FALSE(AddNonNegative(BigInt(5), BigInt(-6)));
  // The low 64 bits of 2^64 + 1 are 1; the comparison must see the whole number.
  EXPECT_FALSE(AddNonNegative(BigInt(1), (BigInt::Pow2(64) + BigInt(1)).Neg()));
}

}  // namespace
}  // namespace platform::bigint
