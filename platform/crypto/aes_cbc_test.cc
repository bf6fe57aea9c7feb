/*
 * Compares AES-CBC with a known AES-256 vector in both directions, then checks which sizes are
 * refused and which key lengths are accepted.
 */
#include "platform/crypto/aes_cbc.h"

#include <gtest/gtest.h>

#include "platform/crypto/test_hex.h"

namespace platform::crypto {
namespace {

using testing::Hex;
using testing::Unhex;

TEST(AesCbcTest, Sp800_38aF25Aes256) {
  const std::string key = Unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string iv = Unhex("000102030405060708090a0b0c0d0e0f");
  // Four blocks, so the chaining from one block to the next is covered as well.
  const std::string plain = Unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string cipher =
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
  auto enc = AesCbcEncryptBlocks(key, iv, plain);
  ASSERT_TRUE(enc.has_value()) << enc.error().Text();
  EXPECT_EQ(Hex(*enc), cipher);
  auto dec = AesCbcDecryptBlocks(key, iv, Unhex(cipher));
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(*dec, plain);
  // No bytes is a whole number of blocks, so it succeeds with nothing to return.
  EXPECT_EQ(AesCbcEncryptBlocks(key, iv, "").value(), "");
}

TEST(AesCbcTest, RefusesWrongSizes) {
  const std::string block(16, 'x');
  struct Case {
    size_t key, iv, data;
    const char* text;
  };
  // One size is wrong in each case, so the text must point to that one; 20 bytes leave 4 over
  // after one block.
  for (const Case& c : {Case{15, 16, 16, "invalid key size 15"}, Case{33, 16, 16, "key size 33"},
                        Case{0, 16, 16, "key size 0"}, Case{32, 15, 16, "IV length 15"},
                        Case{16, 16, 20, "not full blocks"}}) {
    std::string key(c.key, 'k'), iv(c.iv, 'i'), data(c.data, 'd');
    // Both directions must refuse alike.
    for (auto r : {AesCbcEncryptBlocks(key, iv, data), AesCbcDecryptBlocks(key, iv, data)}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Text().find(c.text), std::string::npos) << r.error().Text();
    }
  }
  // block has 16 bytes and serves as both iv and data.
  for (size_t k : {16, 24, 32}) EXPECT_TRUE(AesCbcEncryptBlocks(std::string(k, 'k'), block, block));
}

}  // namespace
}  // namespace platform::crypto
