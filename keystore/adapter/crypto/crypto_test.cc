/*
 * Checks signatures against a published vector and libsodium's verification, and the form of
 * addresses built under the "IM" prefix.
 */
#include "keystore/adapter/crypto/crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "keystore/v2/config/config.h"

namespace keystore::adapter::crypto {
namespace {

using B = std::vector<uint8_t>;

// Takes two digits per byte; an odd last digit is dropped.
B Unhex(std::string_view h) {
  B out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(SignTest, PublishedVectorAndLibsodium) {
  // sodium_init returns 1 when already initialised, so just a negative result is a failure.
  ASSERT_GE(sodium_init(), 0);
  // RFC 8032 section 7.1, test 1: the empty message.
  const B prk = Unhex(
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(Sign(prk, {}),
            Unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33"
                  "bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));

  const std::string content = "block head bytes";
  const std::span<const uint8_t> msg(reinterpret_cast<const uint8_t*>(content.data()),
                                     content.size());
  const B sig = Sign(prk, msg);
  ASSERT_EQ(sig.size(), 64u);
  // The second half of the 64-byte key is the public key.
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), prk.data() + 32), 0);
  // Ed25519 draws nothing random when signing, so the same input gives the same bytes.
  EXPECT_EQ(Sign(prk, msg), sig);

  // 32 is the length of the bare seed, and 63 and 65 sit on either side of the right size.
  for (size_t n : {0, 32, 63, 65}) {
    EXPECT_TRUE(Sign(B(n, 1), msg).empty()) << n;
  }
}

TEST(BuildAddrTest, OwnRule) {
  // The lengths expected below belong to the short form, so the test stops here if that is
  // switched off.
  ASSERT_TRUE(v2::config::ShortAddress);
  const B key(32, 5);
  const AddressCoin a = BuildAddr("IM", key);
  EXPECT_EQ(a.Bytes().size(), 27u);
  EXPECT_EQ(a.Bytes().back(), 2);
  EXPECT_EQ(BuildAddr("IM", key), a);
  EXPECT_EQ(a.GetPre(), "IM");
  EXPECT_EQ(a.Data().size(), 20u);
  EXPECT_EQ(v2::coin_address::AddressFromB58String(a.B58String()), a);
}

}  // namespace
}  // namespace keystore::adapter::crypto
