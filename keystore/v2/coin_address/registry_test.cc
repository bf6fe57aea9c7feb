/*
 * Checks the coin registry, the per-coin key texts, the hex reader and the Base58 alphabet tables.
 * The registry test uses stub builders, since only their identity matters there. The key text
 * tests run tables of cases in both directions, including names that have no text form. The
 * alphabet test looks up chosen table entries and builds an alphabet of its own to reach the
 * characters that do not fit the direct table.
 */
#include "keystore/v2/coin_address/registry.h"

#include <gtest/gtest.h>

#include "keystore/v2/coin_address/alphabet.h"
#include "keystore/v2/coin_address/init.h"
#include "keystore/v2/coin_address/key_text.h"

namespace keystore::v2::coin_address {
namespace registry_test {

using B = std::vector<uint8_t>;

// A builder that can be told apart only by its address; its methods return empty results because
// the registry stores builders without calling them.
class FakeBuilder : public CoinTypeAddressFactoryInterface {
 public:
  std::tuple<std::shared_ptr<AddressInterface>, B, utils::ERROR> AddressFromPrivateKey(
      std::string_view, std::span<const uint8_t>) const override {
    return {};
  }
  std::pair<std::shared_ptr<AddressInterface>, utils::ERROR> BuildAddress(
      std::string_view, std::span<const uint8_t>) const override {
    return {};
  }
  std::tuple<B, B, utils::ERROR> BuildPukAndPrk(const platform::crypto::Bip32Key&) const override {
    return {};
  }
  std::string GetAddressStr(std::span<const uint8_t>) const override { return ""; }
  std::shared_ptr<AddressInterface> NewAddress(std::span<const uint8_t>) const override {
    return nullptr;
  }
};

TEST(RegistryTest, RegistrationAndLookups) {
  auto first = std::make_shared<FakeBuilder>();
  auto second = std::make_shared<FakeBuilder>();
  // The same name is registered twice with a different type and builder, so the checks below can
  // tell replacement from a kept first entry. The registry is process-wide: these entries remain
  // after the test ends.
  RegisterCoinTypeAddress("ETH", 60 | kCoinTypeHardened, first);
  RegisterCoinTypeAddress("ETH", 61 | kCoinTypeHardened, second);
  EXPECT_EQ(GetCoinTypeFactory("ETH"), second);
  EXPECT_EQ(GetCoinType("ETH"), 61 | kCoinTypeHardened);
  // A parameter set but no builder.
  for (const char* name : {"DASH", "", "eth", "NOPE"}) {
    // Names are compared exactly, so "eth" does not find "ETH", and a failed lookup must leave
    // both getters at their empty answers.
    EXPECT_EQ(GetCoinTypeFactory(name), nullptr) << name;
    EXPECT_EQ(GetCoinType(name), 0u) << name;
  }
  EXPECT_EQ(GetCoinTypeCustom(), std::make_pair(733u | kCoinTypeHardened, std::string("YUX")));
  // The key-agreement type is the own coin's type plus one: 733 becomes 734 with the hardened bit
  // untouched.
  EXPECT_EQ(GetCoinTypeCustomDH(), 734u | kCoinTypeHardened);
  EXPECT_EQ(GetCoinNameCustomDH(), "YUX_DH");
}

TEST(KeyTextTest, PrivateKeyTextsPerCoin) {
  B seq(32);
  for (int i = 0; i < 32; ++i) seq[i] = static_cast<uint8_t>(i);
  const std::string hex = "0x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  struct Case {
    const char* coin;
    B bytes;
    std::string text;
  };
  // In Base58 each leading zero byte is written as "1" and the value 1 is the digit "2", so {0, 0,
  // 1} gives "112". 0x39 is 57, the last digit "z"; 58 is 1 * 58 + 0 and so gives "21".
  const Case cases[] = {
      {"ETH", seq, hex},
      {"XRP", seq, hex},
      {"AVAX", seq, hex},
      {"BNB", seq, hex},
      {"ETC", seq, hex},
      {"FIL", seq, hex},
      {"MATIC", seq, hex},
      {"TRX", seq, hex},
      {"YUX", seq, hex},
      {"BTC", {0, 0, 1}, "112"},
      {"SOL", {0x39}, "z"},
      {"DOGE", {58}, "21"},
      {"LTC_NestedSegWit", {}, ""},
  };
  // Each text is also read back, which shows that leading zero bytes and the empty key survive the
  // round trip.
  for (const Case& c : cases) {
    EXPECT_EQ(CoinTypeAddressPrkBytesToString(c.bytes, c.coin), c.text) << c.coin;
    auto back = CoinTypeAddressPrkStringToBytes(c.text, c.coin);
    ASSERT_TRUE(back.has_value()) << c.coin;
    EXPECT_EQ(*back, c.bytes) << c.coin;
  }
  // The key-agreement name has no private key text, although the own coin itself does.
  for (const char* none : {"YUX_DH", "DASH", "eth"}) {
    EXPECT_EQ(CoinTypeAddressPrkBytesToString(seq, none), "") << none;
    auto r = CoinTypeAddressPrkStringToBytes("0x00", none);
    ASSERT_FALSE(r.has_value()) << none;
    EXPECT_EQ(r.error().Text(), "PrkStringToBytes 未找到实现");
  }
  // "0" is outside the Base58 alphabet: no bytes and no error.
  auto btc = CoinTypeAddressPrkStringToBytes("K0", "BTC");
  ASSERT_TRUE(btc.has_value());
  EXPECT_TRUE(btc->empty());
  // Three digits are read as "0ABC", giving two bytes; the padding goes in front, not behind.
  auto xrp = CoinTypeAddressPrkStringToBytes("0xABC", "XRP");
  ASSERT_TRUE(xrp.has_value());
  EXPECT_EQ(*xrp, (B{0x0A, 0xBC}));
  // Public keys ignore the name, so even an unknown coin gets hex.
  for (const char* coin : {"BTC", "SOL", "YUX_DH", "?"}) {
    EXPECT_EQ(CoinTypeAddressPukBytesToString(B{0xAB, 0x01}, coin), "0xab01") << coin;
  }
}

TEST(KeyTextTest, Hex2Bytes) {
  struct Case {
    const char* in;
    B out;
    const char* err;  // nullptr: success
  };
  // Positions count from the start of the input, prefix included, so the g in "0x0g" is at 3. "x1"
  // has no prefix, which makes its x a wrong digit at 0. A lone "0" is a digit, not half a prefix,
  // and gives one zero byte.
  const Case cases[] = {
      {"", {}, nullptr},
      {"0x", {}, nullptr},
      {"0X0a", {0x0A}, nullptr},
      {"abc", {0x0A, 0xBC}, nullptr},
      {"0xABcd", {0xAB, 0xCD}, nullptr},
      {"x1", {}, "Hex2Bytes: invalid hexadecimal character at position 0"},
      {"0", {0x00}, nullptr},
      {"0x0g", {}, "Hex2Bytes: invalid hexadecimal character at position 3"},
      {"12 4", {}, "Hex2Bytes: invalid hexadecimal character at position 2"},
      {"1x", {}, "Hex2Bytes: invalid hexadecimal character at position 1"},
  };
  for (const Case& c : cases) {
    auto r = Hex2Bytes(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(AlphabetTest, Tables) {
  Init();
  const Alphabet& btc = BitcoinAlphabet();
  EXPECT_EQ(btc.encodeTable[0], U'1');
  EXPECT_EQ(btc.encodeTable[57], U'z');
  EXPECT_EQ(btc.decodeTable['z'], 57);
  // "0" and "l" are left out of the alphabet, and -1 marks such characters.
  EXPECT_EQ(btc.decodeTable['0'], -1);
  EXPECT_EQ(btc.decodeTable['l'], -1);
  EXPECT_EQ(IPFSAlphabet().encodeTable, btc.encodeTable);
  // This alphabet puts lower case before upper case: nine digits take 0 to 8, "a" is 9, and the 25
  // lower-case letters without "l" end at 33, so "A" is 34.
  EXPECT_EQ(FlickrAlphabet().decodeTable['a'], 9);
  EXPECT_EQ(FlickrAlphabet().decodeTable['A'], 34);
  EXPECT_EQ(RippleAlphabet().encodeTable[0], U'r');
  EXPECT_EQ(RippleAlphabet().decodeTable['1'], 50);
  EXPECT_TRUE(btc.unicodeDecodeTable.empty());

  // Two characters from 256 on go to the pair list.
  std::string wide(RippleAlphabet().encodeTable.size() - 2, 'a');
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<char>('!' + i);
  // The length rule counts characters, not bytes: these two take five bytes in UTF-8, yet the
  // alphabet has 58 characters.
  wide += "\u00e9\u4e2d";
  const Alphabet w = NewAlphabet(wide);
  EXPECT_EQ(w.decodeTable[0xE9], 56);
  // The list is flat, each code point followed by its digit value. 0xE9 is below 256 and so stays
  // in the direct table.
  EXPECT_EQ(w.unicodeDecodeTable, (std::vector<int32_t>{0x4E2D, 57}));
  // 116 is room for 58 pairs, the case where no character fits the direct table.
  EXPECT_GE(w.unicodeDecodeTable.capacity(), 116u);

  EXPECT_DEATH(NewAlphabet(std::string(57, 'a')), "Base58 Alphabet length must 58, but 57");
}

}  // namespace registry_test
}  // namespace keystore::v2::coin_address
