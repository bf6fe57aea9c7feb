/*
 * Pins the version-1 address layout and the decryption. v2::EncryptCBC makes the ciphertext that
 * DecryptCBC must turn back; the same ciphertext, cut short or met with a wrong key or iv, then
 * yields the refusal texts.
 */
#include "keystore/v1/crypto/crypto.h"

#include <gtest/gtest.h>

#include "keystore/v1/salt.h"
#include "keystore/v2/aes.h"

namespace keystore::v1::crypto {
namespace {

using B = std::vector<uint8_t>;

TEST(V1CryptoTest, AddressLayout) {
  const B key(32, 3);
  const AddressCoin a = BuildAddr("IM", key);
  ASSERT_EQ(a.Bytes().size(), 27u);
  EXPECT_EQ(a, v2::coin_address::BuildAddr_old("IM", key));
  EXPECT_EQ(std::string(a.Bytes().begin(), a.Bytes().begin() + 2), "IM");
  EXPECT_EQ(a.Bytes()[26], 2);
  // A prefix adds its own length to 25 bytes: 27 with IM, 25 with none.
  EXPECT_EQ(BuildAddr("", key).Bytes().size(), 25u);
}

TEST(V1CryptoTest, DecryptCBC) {
  EXPECT_EQ(Salt.size(), 16u);
  for (char c : Salt) EXPECT_TRUE(c > 0x20 && c < 0x7F);

  const std::string key(32, 'k');
  const std::string plain = "sixteen byte key + more";
  auto [cipher, err] = v2::EncryptCBC(plain, key, Salt);
  ASSERT_TRUE(err.CheckSuccess());
  auto back = DecryptCBC(cipher, key, Salt);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, plain);

  // The 23 plain bytes pad to 32, so dropping one leaves the 31 of the third text. An empty
  // ciphertext counts as whole blocks and is refused only after decryption. The texts are copied
  // because the results they come from end with this statement.
  const std::pair<std::string, std::string> refusals[] = {
      {std::string(DecryptCBC(cipher, key, std::string(12, 'i')).error().Text()),
       "VI length error(12)\uff0caes cbc IV length should be16"},
      {std::string(DecryptCBC(cipher, std::string(8, 'k'), Salt).error().Text()),
       "crypto/aes: invalid key size 8"},
      {std::string(DecryptCBC(cipher.substr(1), key, Salt).error().Text()),
       "ciphertext of 31 bytes is not whole blocks"},
      {std::string(DecryptCBC("", key, Salt).error().Text()), "plantText Len is 0"},
      {std::string(DecryptCBC(cipher, std::string(32, 'x'), Salt).error().Text()),
       "decrypt: invalid padding, wrong key or damaged ciphertext"},
  };
  for (const auto& [got, want] : refusals) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace keystore::v1::crypto
