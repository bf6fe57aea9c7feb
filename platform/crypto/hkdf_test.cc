/*
 * Checks the one-shot HKDF-SHA256 function against RFC 5869 vectors, then checks that the
 * streaming reader yields the same bytes across uneven reads and up to the end of the output.
 */
#include "platform/crypto/hkdf.h"

#include <gtest/gtest.h>

#include "platform/crypto/test_hex.h"

namespace platform::crypto {
namespace {

using testing::Hex;

// The end is exclusive: Range(0xf0, 0xfa) gives the ten bytes f0 to f9.
std::string Range(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s.push_back(static_cast<char>(i));
  return s;
}

struct Case {
  std::string ikm, salt, info, okm;
};

const Case kRfc5869[] = {
    {std::string(22, '\x0b'), Range(0, 13), Range(0xf0, 0xfa),
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {Range(0, 0x50), Range(0x60, 0xb0), Range(0xb0, 0x100),
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590"
     "e"
     "09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
    {std::string(22, '\x0b'), "", "",
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
};

TEST(HkdfTest, Rfc5869Cases) {
  for (const Case& c : kRfc5869) {
    // Two hex digits stand for one byte, so half the expected text's length is the length to
    // derive.
    auto okm = HkdfSha256(c.ikm, c.salt, c.info, c.okm.size() / 2);
    ASSERT_TRUE(okm.has_value()) << okm.error().Text();
    EXPECT_EQ(Hex(*okm), c.okm);
  }
}

TEST(HkdfTest, ReadsContinueOneOutputUpToItsEnd) {
  const Case& c = kRfc5869[1];
  HkdfSha256Reader r(c.ikm, c.salt, c.info);
  std::string joined;
  // The sizes add up to 82, this vector's output length, and the 0 shows that an empty read does
  // not move the position.
  for (size_t n : {1, 31, 0, 50}) joined += *r.Read(n);
  EXPECT_EQ(Hex(joined), c.okm);

  auto whole = HkdfSha256(c.ikm, c.salt, c.info, kHkdfSha256MaxOutput);
  ASSERT_TRUE(whole.has_value());
  HkdfSha256Reader blocks(c.ikm, c.salt, c.info);
  std::string read;
  for (;;) {
    auto b = blocks.Read(64);
    ASSERT_TRUE(b.has_value());
    read += *b;
    if (b->size() < 64) {
      // 8160 is 127 blocks of 64 and 32 bytes more, so the last read is short and ends the loop.
      EXPECT_EQ(b->size(), kHkdfSha256MaxOutput % 64);
      break;
    }
  }
  EXPECT_EQ(read, *whole);
  // Reading past the end succeeds with an empty string, unlike the one-shot function, which
  // refuses a length over the limit.
  EXPECT_EQ(blocks.Read(64)->size(), 0u);
  EXPECT_FALSE(HkdfSha256(c.ikm, c.salt, c.info, kHkdfSha256MaxOutput + 1).has_value());
}

}  // namespace
}  // namespace platform::crypto
