/*
 * Checks the two custom builders and the key functions beneath them against published curve
 * vectors, then their registration. The expected public keys come from the vectors, so key
 * derivation is not compared with itself, and the address tests work on the derived keys. The
 * tests share config::ShortAddress: it has to be true on entry, and the one test that changes it
 * sets it back.
 */
#include "keystore/v2/coin_address/custom_builder.h"

#include <gtest/gtest.h>

#include "keystore/adapter/base58/base58.h"
#include "keystore/v2/coin_address/address_coin.h"
#include "keystore/v2/coin_address/custom_keys.h"
#include "keystore/v2/coin_address/init.h"
#include "keystore/v2/coin_address/registry.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/config/config.h"

namespace keystore::v2::coin_address {
namespace custom_builder_test {

using B = std::vector<uint8_t>;

// Takes two digits at a time, so a lone last digit is dropped: "0a1" gives the single byte 10.
B Unhex(std::string_view h) {
  B out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Sets nothing but the private bytes. The input must not be longer than k.key, since std::copy
// checks no bounds.
platform::crypto::Bip32Key KeyOf(const B& bytes) {
  platform::crypto::Bip32Key k;
  std::copy(bytes.begin(), bytes.end(), k.key.begin());
  return k;
}

// RFC 8032 section 7.1, test 1.
const char* const kRfc8032Seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* const kRfc8032Pub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// RFC 7748 section 6.1, Alice.
const char* const kAlicePriv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const char* const kAlicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

TEST(CustomKeysTest, PublishedVectors) {
  auto [pub, prv] = ParseKey(KeyOf(Unhex(kRfc8032Seed)));
  EXPECT_EQ(pub, Unhex(kRfc8032Pub));
  // The expected private key is 64 bytes, the seed followed by the public key.
  B both = Unhex(kRfc8032Seed);
  const B p = Unhex(kRfc8032Pub);
  both.insert(both.end(), p.begin(), p.end());
  EXPECT_EQ(prv, both);

  auto [kp, err] = GenerateKeyPair(Unhex(kAlicePriv));
  EXPECT_TRUE(err.CheckSuccess());
  const Key pub2 = kp.GetPublicKey(), prv2 = kp.GetPrivateKey();
  EXPECT_EQ(B(pub2.begin(), pub2.end()), Unhex(kAlicePub));
  // Stored as given; clamping would change the first and the last byte.
  EXPECT_EQ(B(prv2.begin(), prv2.end()), Unhex(kAlicePriv));

  // Only the first 32 bytes count.
  B longer = Unhex(kAlicePriv);
  longer.push_back(1);
  EXPECT_EQ(GenerateKeyPair(longer).first, kp);

  // One byte short of the minimum: 31 bytes, each of value 1.
  auto [zero, short_] = GenerateKeyPair(B(31, 1));
  EXPECT_EQ(short_.Code, config::ERROR_code_size_too_small);
  EXPECT_EQ(short_.Msg, "");
  EXPECT_EQ(zero, KeyPair{});
}

TEST(CustomBuilderTest, OwnCoin) {
  const AddressCustomBuilder b;
  auto [prk, puk, err] = b.BuildPukAndPrk(KeyOf(Unhex(kRfc8032Seed)));
  EXPECT_TRUE(err.CheckSuccess());
  EXPECT_EQ(prk.size(), 64u);
  EXPECT_EQ(puk, Unhex(kRfc8032Pub));

  auto [addr, aerr] = b.BuildAddress("IM", puk);
  ASSERT_TRUE(addr);
  // 27 bytes is the short form, which applies while ShortAddress is true.
  EXPECT_EQ(addr->Bytes().size(), 27u);
  EXPECT_EQ(addr->Bytes(), BuildAddr_old("IM", puk).Bytes());

  auto [again, againPuk, ferr] = b.AddressFromPrivateKey("IM", prk);
  EXPECT_TRUE(ferr.CheckSuccess());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Bytes(), addr->Bytes());
  EXPECT_EQ(againPuk, puk);

  // The seed alone, 32 bytes of the 64, is refused although it would determine the public key.
  auto [none, nonePuk, short_] = b.AddressFromPrivateKey("IM", B(prk.begin(), prk.begin() + 32));
  EXPECT_FALSE(none);
  EXPECT_TRUE(nonePuk.empty());
  EXPECT_EQ(short_.Code, config::ERROR_code_seed_password_fail);

  // The setting is shared with the other tests. The size check is an EXPECT, so a wrong size still
  // lets the test reach the line that restores it.
  config::ShortAddress = false;
  EXPECT_EQ(b.BuildAddress("IM", puk).first->Bytes().size(), 39u);
  config::ShortAddress = true;

  // The whole byte sequence, not the address's text.
  EXPECT_EQ(b.GetAddressStr(addr->Bytes()),
            adapter::base58::Encode({reinterpret_cast<const char*>(addr->Bytes().data()), 27}));
  EXPECT_NE(b.GetAddressStr(addr->Bytes()), addr->String());
  // Three bytes that form no address: NewAddress wraps them unchanged, and the text comes out
  // empty.
  const B foreign = {1, 2, 200};
  auto wrapped = b.NewAddress(foreign);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->Bytes(), foreign);
  EXPECT_EQ(wrapped->String(), "");
}

TEST(CustomBuilderTest, KeyAgreement) {
  const AddressCustomDHBuilder b;
  auto [prk, puk, err] = b.BuildPukAndPrk(KeyOf(Unhex(kAlicePriv)));
  EXPECT_TRUE(err.CheckSuccess());
  EXPECT_EQ(prk, Unhex(kAlicePriv));
  EXPECT_EQ(puk, Unhex(kAlicePub));
  // Always the long form.
  ASSERT_TRUE(config::ShortAddress);
  auto [addr, aerr] = b.BuildAddress("IM", puk);
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->Bytes().size(), 2u + 37u);
  // 64 zero bytes have the length AddressCustomBuilder accepts, so the empty result is not a
  // matter of size.
  auto [none, nonePuk, code] = b.AddressFromPrivateKey("IM", B(64));
  EXPECT_FALSE(none);
  EXPECT_TRUE(nonePuk.empty());
  EXPECT_TRUE(code.CheckSuccess());
  EXPECT_FALSE(b.NewAddress(addr->Bytes()));
}

TEST(CustomBuilderTest, StartUpRegistersBoth) {
  Init();
  // dynamic_cast tests the concrete builder behind the name, and a null factory fails the check as
  // well.
  EXPECT_NE(dynamic_cast<const AddressCustomBuilder*>(GetCoinTypeFactory("YUX").get()), nullptr);
  EXPECT_NE(dynamic_cast<const AddressCustomDHBuilder*>(GetCoinTypeFactory("YUX_DH").get()),
            nullptr);
  EXPECT_EQ(GetCoinType("YUX"), 733u | kCoinTypeHardened);
  EXPECT_EQ(GetCoinType("YUX_DH"), 734u | kCoinTypeHardened);
}

}  // namespace custom_builder_test
}  // namespace keystore::v2::coin_address
