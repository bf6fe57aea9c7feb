/*
 * Checks WIF building and parsing against known texts, then each refusal, then inputs with more
 * key bytes than usual. Most inputs come from CreateWIF, which neither reduces nor refuses a key,
 * so it can also produce keys that ParseWIF must turn down. WithCheck covers the layouts that
 * CreateWIF cannot make.
 */
#include "keystore/v2/coin_address/wif.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "keystore/adapter/base58/base58.h"

namespace keystore::v2::coin_address {
namespace wif_test {

using B = std::vector<uint8_t>;

B FromB58(std::string_view s) {
  const std::string b = adapter::base58::Decode(s);
  return B(b.begin(), b.end());
}

// The key with the number v: big-endian, so the value sits in the last byte.
PrivateKey Small(uint8_t v) {
  PrivateKey k{};
  k[31] = v;
  return k;
}

TEST(WifTest, KnownTextsRoundTrip) {
  // The private key 1 in its compressed and uncompressed main-network forms.
  const B compressed = FromB58("KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn");
  const B uncompressed = FromB58("5HpHagT65TZzG1PH3CSu63k8DbpvD8s5ip4nEB3kEsreAnchuDf");
  // The sizes are asserted first, as a text that failed to decode would make the comparisons below
  // meaningless.
  ASSERT_EQ(compressed.size(), 38u);
  ASSERT_EQ(uncompressed.size(), 37u);
  EXPECT_EQ(CreateWIF(Small(1), BTCParams, true), compressed);
  EXPECT_EQ(CreateWIF(Small(1), BTCParams, false), uncompressed);

  auto c = ParseWIF(compressed);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->key, Small(1));
  EXPECT_TRUE(c->compressed);
  EXPECT_EQ(c->net, &BTCParams);
  auto u = ParseWIF(uncompressed);
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_EQ(u->key, Small(1));
  EXPECT_FALSE(u->compressed);

  // 0x80 is shared by several sets; the first listed wins.
  EXPECT_EQ(ParseWIF(CreateWIF(Small(9), USDTParams, true))->net, &BTCParams);
  auto ltc = ParseWIF(CreateWIF(Small(7), LTCParams, true));
  ASSERT_TRUE(ltc.has_value());
  EXPECT_EQ(ltc->net, &LTCParams);
  EXPECT_EQ(ltc->key, Small(7));
  EXPECT_EQ(ParseWIF(CreateWIF(Small(7), DASHParams, false))->net, &DASHParams);
}

TEST(WifTest, Refusals) {
  // 0x6F is an address version of the test network but no set's WIF version, so the check passes
  // and the version lookup fails.
  const Params unknown{"x", 0, 0, 0x6F, "x"};
  B badCheck = CreateWIF(Small(1), BTCParams, true);
  // One flipped bit in the stored check is enough; the key bytes stay valid.
  badCheck.back() ^= 1;
  PrivateKey order = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                      0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
  // The 36 zero bytes are one short of the minimum and are refused before their check is looked
  // at. The keys 0 and the group order both end as 0 after reduction.
  const std::pair<B, const char*> cases[] = {
      {B(36), "invalid WIF length"},
      {badCheck, "checksum mismatch"},
      {CreateWIF(Small(1), unknown, true), "unknown version byte: 6f"},
      {CreateWIF(Small(0), BTCParams, true), "invalid private key"},
      {CreateWIF(order, BTCParams, true), "invalid private key"},
  };
  for (const auto& [wif, text] : cases) {
    auto r = ParseWIF(wif);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Text(), text);
  }
  // The order plus one reduces to 1.
  order[31] += 1;
  auto one = ParseWIF(CreateWIF(order, BTCParams, false));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->key, Small(1));
}

// Appends a check worked out here rather than by the tested code, for bodies of any length.
B WithCheck(B body) {
  uint8_t h[SHA256_DIGEST_LENGTH];
  SHA256(body.data(), body.size(), h);
  SHA256(h, sizeof h, h);
  body.insert(body.end(), h, h + 4);
  return body;
}

TEST(WifTest, KeyBytesOfOtherLengths) {
  // 38 bytes without the flag: 33 key bytes, of which the first 32 are read.
  B flagless = {0x80};
  // 31 zeros and the 3 make the 32-byte key; the 0x02 then lands at index 33, where only 0x01
  // would count as the compression flag.
  flagless.insert(flagless.end(), 31, 0);
  flagless.push_back(3);
  flagless.push_back(0x02);
  auto a = ParseWIF(WithCheck(flagless));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->key, Small(3));
  EXPECT_FALSE(a->compressed);
  // 40 bytes: 35 key bytes, the first 32 read.
  B longer = flagless;
  longer.insert(longer.end(), {9, 9});
  EXPECT_EQ(ParseWIF(WithCheck(longer))->key, Small(3));
}

}  // namespace wif_test
}  // namespace keystore::v2::coin_address
