#include "keystore/v2/coin_address/address_coin.h"

#include <gtest/gtest.h>

#include "keystore/v2/config/config.h"

namespace keystore::v2::coin_address {
namespace address_coin_test {

using B = std::vector<uint8_t>;

TEST(AddressCoinTest, ShortFormOfAZeroKey) {
  const B key(32);
  const AddressCoin im = BuildAddr_old("IM", key);
  EXPECT_EQ(im.Bytes().size(), 27u);
  EXPECT_EQ(im.B58String(), "IMHqoNfpAJFMy9E36DBSk1ktPQ9o9fUAtfB3");
  EXPECT_EQ(im.String(), im.B58String());
  EXPECT_EQ(im.GetPre(), "IM");
  EXPECT_EQ(im.Data().size(), 20u);
  EXPECT_EQ(im.Bytes().back(), 2);

  const AddressCoin bare = BuildAddr_old("", key);
  EXPECT_EQ(bare.Bytes().size(), 25u);
  EXPECT_EQ(bare.B58String(), "HqoNfpAJFMy9E36DBSk1ktPQ9o9gUZUHx1");
  EXPECT_EQ(bare.Data(), im.Data());  // the body does not depend on the prefix
}

TEST(AddressCoinTest, AccessorsStayInsideTheBytes) {
  const AddressCoin empty;
  EXPECT_EQ(empty.B58String(), "");
  EXPECT_EQ(empty.GetPre(), "");
  EXPECT_TRUE(empty.Data().empty());
  const AddressCoin im3(B{'I', 'M', 2});
  EXPECT_EQ(im3.B58String(), "IM3");
  EXPECT_EQ(im3.GetPre(), "IM");
  EXPECT_TRUE(im3.Data().empty());  // fewer than five bytes after the prefix
  // A last byte claiming more prefix than there is.
  const AddressCoin foreign(B{1, 2, 200});
  EXPECT_EQ(foreign.B58String(), "");
  EXPECT_EQ(foreign.GetPre(), "");
  EXPECT_TRUE(foreign.Data().empty());
}

TEST(AddressCoinTest, LongFormAndTheOwnCoinRule) {
  const B key(32);
  const AddressCoin im = BuildAddr("IM", key);
  EXPECT_EQ(im.Bytes().size(), 39u);
  EXPECT_EQ(im.B58String(), "IML2TCswZjKSXw6PXw9cnqMaG6qqUdn2Z99hfU21hw3RYcD765n3");
  EXPECT_EQ(im.Data().size(), 32u);
  EXPECT_EQ(im.GetPre(), "IM");

  ASSERT_TRUE(config::ShortAddress);
  EXPECT_EQ(BuildOwnCoinAddr("IM", key), BuildAddr_old("IM", key));
  config::ShortAddress = false;
  EXPECT_EQ(BuildOwnCoinAddr("IM", key), im);
  config::ShortAddress = true;
}

const char* const kShortIM = "IMHqoNfpAJFMy9E36DBSk1ktPQ9o9fUAtfB3";
const char* const kLongIM = "IML2TCswZjKSXw6PXw9cnqMaG6qqUdn2Z99hfU21hw3RYcD765n3";
const char* const kShortBare = "HqoNfpAJFMy9E36DBSk1ktPQ9o9gUZUHx1";

// One character of the Base58 middle replaced by another letter, here the one before the length
// character: the check bytes are the number's lowest bytes.
std::string AlterCheck(std::string s) {
  char& c = s[s.size() - 2];
  c = c == 'a' ? 'b' : 'a';
  return s;
}

TEST(AddressCoinTest, TextFormReadsBack) {
  const B key(32);
  const AddressCoin built[] = {BuildAddr_old("IM", key), BuildAddr("IM", key),
                               BuildAddr_old("", key)};
  const char* texts[] = {kShortIM, kLongIM, kShortBare};
  for (int i = 0; i < 3; ++i) {
    const AddressCoin a = AddressFromB58String(texts[i]);
    EXPECT_EQ(a, built[i]) << texts[i];
    EXPECT_EQ(a.B58String(), texts[i]);
    auto checked = AddressFromB58StringChecked(texts[i]);
    ASSERT_TRUE(checked.has_value()) << checked.error().Text();
    EXPECT_EQ(*checked, built[i]);

    // The lenient parse keeps a wrong check, the checked one refuses it.
    const std::string altered = AlterCheck(texts[i]);
    const AddressCoin kept = AddressFromB58String(altered);
    EXPECT_EQ(kept.Bytes().size(), built[i].Bytes().size()) << altered;
    EXPECT_EQ(kept.B58String(), altered);
    auto refused = AddressFromB58StringChecked(altered);
    ASSERT_FALSE(refused.has_value()) << altered;
    EXPECT_EQ(refused.error().Text(), "address: check mismatch");
  }
}

TEST(AddressCoinTest, LenientParseCases) {
  struct Case {
    const char* text;
    B bytes;
  };
  const Case cases[] = {
      {"", {}},
      {"IM3", {'I', 'M', 2}},
      {"IMHqoNfp0", {}},           // the last character is no Base58 letter
      {"I3", {}},                  // shorter than its prefix and length byte
      {"IMab0c3", {'I', 'M', 2}},  // a middle that is not Base58 decodes to nothing
      {"1", {0}},
      {"IM13", {'I', 'M', 0, 2}},
  };
  for (const Case& c : cases) {
    const AddressCoin a = AddressFromB58String(c.text);
    EXPECT_EQ(a.Bytes(), c.bytes) << c.text;
  }
  const AddressCoin im3 = AddressFromB58String("IM3");
  EXPECT_EQ(im3.B58String(), "IM3");
  EXPECT_EQ(im3.GetPre(), "IM");
}

TEST(AddressCoinTest, CheckedParseRefusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "address: empty text"},
      {"IMHqoNfp0", "address: its last character is not a Base58 letter"},
      {"I3", "address: shorter than its prefix"},
      {"IM3", "address: a body of 0 bytes, not 20 or 32"},
      {"IM2g3", "address: a body of 0 bytes, not 20 or 32"},
  };
  for (const auto& [text, err] : cases) {
    auto r = AddressFromB58StringChecked(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Text(), err) << text;
  }
  // A middle with a letter outside the alphabet names its position.
  auto bad = AddressFromB58StringChecked("IMab0c3");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("address: ", 0), 0u) << bad.error().Text();
  // A 24-byte body: 28 bytes between prefix and length byte.
  const AddressCoin odd([] {
    B b = {'I', 'M'};
    b.insert(b.end(), 28, 7);
    b.push_back(2);
    return b;
  }());
  auto r = AddressFromB58StringChecked(odd.B58String());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "address: a body of 24 bytes, not 20 or 32");
}

}  // namespace address_coin_test
}  // namespace keystore::v2::coin_address
