/*
 * Checks the text, JSON and GraphQL readers of the four hex value types, together with their
 * output forms. The readers are mostly started from a non-default value, so that a failed read
 * which changed it would show. Table rows fix which error wins when an input breaks several rules
 * at once. The JSON cases check that the type name is added while the underlying error can still
 * be matched. Error values and the word size are taken as Init sets them.
 */
#include "wuzo_chain/cvm/common/hexutil/json.h"

#include <gtest/gtest.h>

#include "platform/error/error.h"

namespace wuzo_chain::cvm::common::hexutil {
namespace {

using platform::error::Is;

TEST(HexJsonTest, BytesText) {
  EXPECT_EQ((Bytes{{0x00, 0xab}}).MarshalText(), "0x00ab");
  EXPECT_EQ(Bytes{}.String(), "0x");
  // These two bytes must survive the four failing reads below.
  Bytes b{{1, 2}};
  EXPECT_EQ(b.UnmarshalText("0x0"), ErrOddLength);
  EXPECT_EQ(b.UnmarshalText("0xzz"), ErrSyntax);
  EXPECT_EQ(b.UnmarshalText("abcd"), ErrMissingPrefix);
  EXPECT_EQ(b.UnmarshalText("0xzzz"), ErrOddLength);  // odd before any character is examined
  EXPECT_EQ(b.v, (std::vector<uint8_t>{1, 2}));
  ASSERT_TRUE(b.UnmarshalText("0xABcd").ok());
  EXPECT_EQ(b.v, (std::vector<uint8_t>{0xab, 0xcd}));
  // Empty text is a success that replaces the old bytes with none.
  ASSERT_TRUE(b.UnmarshalText("").ok());
  EXPECT_TRUE(b.v.empty());
}

// The number readers' checks, in their order.
TEST(HexJsonTest, NumberReaders) {
  struct Case {
    std::string in;
    const Error* err;
    // Null where an error is expected; the old value must then remain.
    const char* value;  // hex digits on success
  };
  // 64 f's are 2^256 - 1, the largest value accepted. The string must outlive bigCases, which
  // holds a pointer into it.
  const std::string f64(64, 'f'), f65(65, 'f');
  const std::string big64 = "0x" + f64, big65 = "0x" + f65;
  // The last row has 25 digits, so with 64-bit words it needs a full low word and a top word of
  // only 9 digits.
  const Case bigCases[] = {
      {"", nullptr, "0"},
      {"1", &ErrMissingPrefix, nullptr},
      {"x1", &ErrMissingPrefix, nullptr},
      {"0x", &ErrEmptyNumber, nullptr},
      {"0x00", &ErrLeadingZero, nullptr},
      {"0x01", &ErrLeadingZero, nullptr},
      {"0x0", nullptr, "0"},
      {"0X1aB", nullptr, "1ab"},
      {big65, &ErrBig256Range, nullptr},
      {"0x" + std::string(65, 'g'), &ErrBig256Range, nullptr},  // range before syntax
      {"0x1g", &ErrSyntax, nullptr},
      {big64, nullptr, f64.c_str()},
      {"0x123456789abcdef0123456789", nullptr, "123456789abcdef0123456789"},
  };
  for (const Case& c : bigCases) {
    // 77 is 4d in hex, the text expected below after a failed read.
    Big b{BigInt(77)};
    const Error err = b.UnmarshalText(c.in);
    EXPECT_TRUE(c.err ? err == *c.err : err.ok()) << c.in << ": " << err.Text();
    EXPECT_EQ(b.v.Text(16), c.value ? c.value : "4d") << c.in;
  }
  Uint64 u{5};
  // Sixteen f's set all 64 bits; a seventeenth digit is out of range whatever its value.
  ASSERT_TRUE(u.UnmarshalText("0x" + std::string(16, 'f')).ok());
  EXPECT_EQ(u.v, ~uint64_t{0});
  EXPECT_EQ(u.UnmarshalText("0x" + std::string(17, 'f')), ErrUint64Range);
  EXPECT_EQ(u.UnmarshalText("0x00"), ErrLeadingZero);
  EXPECT_EQ(u.v, ~uint64_t{0});
  Uint w{3};
  const Error wide = w.UnmarshalText("0x" + std::string(17, 'f'));
  EXPECT_EQ(wide, ErrUintRange);
  EXPECT_EQ(wide.Text(), "hex number > 64 bits");
  EXPECT_EQ(w.v, 3u);
  EXPECT_EQ(ErrBig256Range.Text(), "hex number > 256 bits");
  EXPECT_EQ(ErrEmptyNumber.Text(), "hex string \"0x\"");
  EXPECT_EQ(ErrLeadingZero.Text(), "hex number with leading zero digits");
  EXPECT_EQ(Uint64{0}.String(), "0x0");
  EXPECT_EQ(Uint64{0x1f}.MarshalText(), "0x1f");
  EXPECT_EQ(Uint{~uint64_t{0}}.MarshalText(), "0xffffffffffffffff");
  // Output keeps the sign of a negative number, though text input accepts none.
  EXPECT_EQ(Big{BigInt(-255)}.MarshalText(), "-0xff");
  // Sixteen digits per word is the result of Init's probe where big-integer words have 64 bits.
  EXPECT_EQ(bigWordNibbles, 16);
}

TEST(HexJsonTest, JSONReaders) {
  // The last two inputs open a quote without closing it; a lone quote must not serve as both ends.
  for (std::string_view in : {"123", "null", "true", "{}", "[]", "\"", "\"0x1"}) {
    Bytes b;
    Big g;
    Uint64 u;
    Uint w;
    // All four readers share one wrapper, so they must report the same value for the same input.
    for (const Error& err :
         {b.UnmarshalJSON(in), g.UnmarshalJSON(in), u.UnmarshalJSON(in), w.UnmarshalJSON(in)}) {
      auto info = AsJSONTypeError(err);
      ASSERT_TRUE(info.has_value()) << in << ": " << err.Text();
      EXPECT_EQ(info->Value, "non-string") << in;
    }
  }
  Big g{BigInt(9)};
  // The leading-zero check comes before the digits are examined, so 0x0g would report that.
  const Error err = g.UnmarshalJSON("\"0x1g\"");
  auto info = AsJSONTypeError(err);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Value, "invalid hex string");
  EXPECT_EQ(info->Type, "Big");
  // The added type name must not hide the original error from Is.
  EXPECT_TRUE(Is(err, ErrSyntax));
  EXPECT_EQ(g.v, BigInt(9));
  ASSERT_TRUE(g.UnmarshalJSON("\"0x10\"").ok());
  EXPECT_EQ(g.v, BigInt(16));
  Uint64 u;
  // An empty JSON string is read like empty text and gives zero.
  ASSERT_TRUE(u.UnmarshalJSON("\"\"").ok());
  EXPECT_EQ(u.v, 0u);
  Bytes b;
  ASSERT_TRUE(b.UnmarshalJSON("\"0x0102\"").ok());
  EXPECT_EQ(b.v, (std::vector<uint8_t>{1, 2}));
}

TEST(HexJsonTest, GraphQLReaders) {
  EXPECT_TRUE(Bytes::ImplementsGraphQLType("Bytes"));
  EXPECT_TRUE(Big::ImplementsGraphQLType("BigInt"));
  EXPECT_TRUE(Uint64::ImplementsGraphQLType("Long"));
  EXPECT_FALSE(Uint64::ImplementsGraphQLType("BigInt"));

  Bytes b{{9}};
  // Bytes uses Decode for GraphQL strings, which refuses the empty text that UnmarshalText
  // accepts.
  EXPECT_EQ(b.UnmarshalGraphQL(std::string()), ErrEmptyString);
  EXPECT_EQ(b.UnmarshalGraphQL(int32_t{1}).Text(), "unexpected type int32 for Bytes");
  EXPECT_EQ(b.v, std::vector<uint8_t>{9});
  ASSERT_TRUE(b.UnmarshalGraphQL(std::string("0x0a")).ok());
  EXPECT_EQ(b.v, std::vector<uint8_t>{10});

  Big g;
  // Integers bypass the text checks, so a negative one is accepted.
  ASSERT_TRUE(g.UnmarshalGraphQL(int32_t{-5}).ok());
  EXPECT_EQ(g.v, BigInt(-5));
  ASSERT_TRUE(g.UnmarshalGraphQL(std::string("0xff")).ok());
  EXPECT_EQ(g.v, BigInt(255));
  EXPECT_EQ(g.UnmarshalGraphQL(1.5).Text(), "unexpected type float64 for BigInt");

  Uint64 u;
  ASSERT_TRUE(u.UnmarshalGraphQL(int32_t{-1}).ok());
  // -1 is sign-extended to 64 set bits.
  EXPECT_EQ(u.v, ~uint64_t{0});
  EXPECT_EQ(u.UnmarshalGraphQL(true).Text(), "unexpected type bool for Long");
  EXPECT_EQ(u.UnmarshalGraphQL(std::string("0x")), ErrEmptyNumber);
  EXPECT_EQ(u.v, ~uint64_t{0});
}

}  // namespace
}  // namespace wuzo_chain::cvm::common::hexutil
