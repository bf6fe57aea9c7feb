/*
 * Pins the order in which the hex readers check their input and what they leave behind on failure.
 * Decode returns the pairs it read before an error, while the fixed-size readers touch the output
 * only when the whole text is valid. The JSON cases expect decoding errors to carry the type name
 * and the length error to pass through unwrapped. Results are compared with the shared error
 * values, so Init must have run first.
 */
#include "wuzo_chain/cvm/common/hexutil/hexutil.h"

#include <gtest/gtest.h>

namespace wuzo_chain::cvm::common::hexutil {
namespace {

using B = std::vector<uint8_t>;

TEST(HexutilTest, DecodeChecksInOrder) {
  struct Case {
    std::string_view in;
    // Null means that decoding must succeed.
    const Error* err;
    B bytes;
  };
  // A lone "0" is too short to hold the prefix, so it counts as missing rather than odd, while a
  // bare "0x" is a valid empty list.
  const Case cases[] = {
      {"", &ErrEmptyString, {}},
      {"12", &ErrMissingPrefix, {}},
      {"0", &ErrMissingPrefix, {}},
      {"0x", nullptr, {}},
      {"0x1", &ErrOddLength, {}},
      {"0x1g", &ErrSyntax, {}},
      {"0xg", &ErrSyntax, {}},
      {"0X0aFF", nullptr, {0x0a, 0xff}},
      {"0x0aff1", &ErrOddLength, {0x0a, 0xff}},  // pairs before the failure come back
      {"0x0azz11", &ErrSyntax, {0x0a}},
      {"0x0a11z", &ErrSyntax, {0x0a, 0x11}},  // a bad character beats the odd count
  };
  for (const Case& c : cases) {
    const Decoded d = Decode(c.in);
    EXPECT_TRUE(c.err ? d.err == *c.err : d.err.ok()) << c.in << ": " << d.err.Text();
    EXPECT_EQ(d.bytes, c.bytes) << c.in;
  }
  EXPECT_EQ(ErrEmptyString.Text(), "empty hex string");
  EXPECT_EQ(ErrMissingPrefix.Text(), "hex string without 0x prefix");
  EXPECT_EQ(ErrOddLength.Text(), "hex string of odd length");
  EXPECT_EQ(ErrSyntax.Text(), "invalid hex string");
}

TEST(HexutilTest, EncodeBig) {
  EXPECT_EQ(EncodeBig(0), "0x0");
  EXPECT_EQ(EncodeBig(255), "0xff");
  // The sign goes before the prefix.
  EXPECT_EQ(EncodeBig(-255), "-0xff");
  // 2^100 is 16^25, hence a 1 and 25 zeros.
  EXPECT_EQ(EncodeBig(BigInt::Pow2(100)), "0x10000000000000000000000000");
  // Byte lists keep their leading zeros, unlike numbers.
  EXPECT_EQ(Encode(B{0x00, 0xab}), "0x00ab");
  EXPECT_EQ(Encode(B{}), "0x");
}

TEST(HexutilTest, FixedTextChecksInOrderAndWritesOnlyWhenValid) {
  struct Case {
    std::string in;
    std::string err;  // "" for success
  };
  const std::string digits64(64, 'a');
  // The odd count is reported before the wrong length, and the wrong length before a bad
  // character, as the 66 g's show.
  const Case cases[] = {
      {"", "hex string has length 0, want 64 for Hash"},
      {"aa", "hex string without 0x prefix"},
      {"0xa", "hex string of odd length"},
      {"0x" + std::string(62, 'a'), "hex string has length 62, want 64 for Hash"},
      {"0x" + std::string(63, 'a') + "g", "invalid hex string"},
      {"0x" + std::string(66, 'g'), "hex string has length 66, want 64 for Hash"},
  };
  for (const Case& c : cases) {
    // The 0x11 filling exposes a partial write: 63 a's and a g hold 31 good pairs before the bad
    // one.
    B out(32, 0x11);
    const Error err = UnmarshalFixedText("Hash", c.in, out);
    EXPECT_EQ(err.Text(), c.err) << c.in;
    EXPECT_EQ(out, B(32, 0x11)) << c.in;
  }
  B out(32);
  ASSERT_TRUE(UnmarshalFixedText("Hash", "0x" + digits64, out).ok());
  EXPECT_EQ(out, B(32, 0xaa));
  // A target of no bytes wants 0 digits, so both empty forms fit.
  B none;
  EXPECT_TRUE(UnmarshalFixedText("Empty", "", none).ok());
  EXPECT_TRUE(UnmarshalFixedText("Empty", "0x", none).ok());
}

TEST(HexutilTest, FixedJSON) {
  B out(2, 7);
  const Error nonString = UnmarshalFixedJSON("Pair", "123", out);
  auto info = AsJSONTypeError(nonString);
  ASSERT_TRUE(info.has_value()) << nonString.Text();
  EXPECT_EQ(info->Value, "non-string");
  EXPECT_EQ(info->Type, "Pair");
  const Error bad = UnmarshalFixedJSON("Pair", "\"0x0g0a\"", out);
  info = AsJSONTypeError(bad);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Value, "invalid hex string");
  EXPECT_TRUE(platform::error::Is(bad, ErrSyntax));
  // The length error is not a decoding error and comes back unchanged.
  const Error length = UnmarshalFixedJSON("Pair", "\"0x0a\"", out);
  EXPECT_EQ(length.Text(), "hex string has length 2, want 4 for Pair");
  EXPECT_EQ(out, B(2, 7));
  ASSERT_TRUE(UnmarshalFixedJSON("Pair", "\"0x0A0b\"", out).ok());
  EXPECT_EQ(out, (B{0x0a, 0x0b}));
  // Escapes are not processed: the backslash is a bad character.
  EXPECT_TRUE(platform::error::Is(UnmarshalFixedJSON("Pair", "\"0x\\u00\"", out), ErrSyntax));
}

}  // namespace
}  // namespace wuzo_chain::cvm::common::hexutil
