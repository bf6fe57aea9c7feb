/*
 * Compares the chain's blocks with one plain HKDF output over the same inputs, so that a block is
 * checked by its offset: block 1 at byte 0, block 2 at byte 64. It also pins the zero block and
 * the switch to the index-as-info form above 100.
 */
#include "keystore/v2/hkdf_chain.h"

#include <gtest/gtest.h>

#include "platform/crypto/hkdf.h"

namespace keystore::v2 {
namespace {

std::string Bytes(const Key& k) { return std::string(k.begin(), k.end()); }

TEST(HkdfChainTest, BlocksOfOneOutput) {
  const std::string master(32, '\x11'), salt(32, '\x22');
  auto out = platform::crypto::HkdfSha256(master, salt, "", 128);
  ASSERT_TRUE(out.has_value());

  auto zero = HkdfChainCodeNew(master, salt, 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(Bytes(zero->key), std::string(32, '\0'));
  EXPECT_EQ(Bytes(zero->chainCode), std::string(32, '\0'));

  struct {
    uint64_t index;
    size_t offset;
  } cases[] = {{1, 0}, {2, 64}};
  for (auto c : cases) {
    auto k = HkdfChainCodeNew(master, salt, c.index);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(Bytes(k->key), out->substr(c.offset, 32)) << c.index;
    EXPECT_EQ(Bytes(k->chainCode), out->substr(c.offset + 32, 32)) << c.index;
  }

  auto seedKey = BuildKeyBySeed(master, salt);
  ASSERT_TRUE(seedKey.has_value());
  EXPECT_EQ(Bytes(seedKey->key) + Bytes(seedKey->chainCode), out->substr(0, 64));

  // The explicit length of 8 keeps the zero bytes; 0x65 is 101, lowest byte first.
  auto v3 = platform::crypto::HkdfSha256(master, salt, std::string("\x65\0\0\0\0\0\0\0", 8), 64);
  auto k101 = HkdfChainCodeNew(master, salt, 101);
  ASSERT_TRUE(k101.has_value());
  EXPECT_EQ(Bytes(k101->key) + Bytes(k101->chainCode), *v3);
  EXPECT_EQ(String(k101->key).size(), 64u);
  // The array's unset bytes are zero, and 0x01 must keep its leading zero digit.
  EXPECT_EQ(String(Key{0xab, 0x01}).substr(0, 6), "ab0100");
}

}  // namespace
}  // namespace keystore::v2
