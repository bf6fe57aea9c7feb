/*
 * Checks the Ed25519 and X25519 functions against vectors published in the RFCs. Hex text is
 * decoded into strings, viewed as byte spans for the calls, and the resulting arrays are turned
 * back into hex so that a mismatch prints readably. The signature test also gives the verifier a
 * changed message and a short key, both of which must be refused.
 */
#include "platform/crypto/ed25519.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/test_hex.h"

namespace platform::crypto {
namespace ed25519_test {

using testing::Hex;
using testing::Unhex;

// The span borrows the string's bytes, so the string must outlive it; a temporary argument lasts
// only until the full expression ends.
std::span<const uint8_t> U(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
template <size_t N>
std::string S(const std::array<uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

// RFC 8032 section 7.1, tests 1 and 2.
TEST(Ed25519Test, PublishedVectors) {
  struct Case {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    const std::string seed = Unhex(c.seed);
    // Converting to a fixed-size span requires a source of exactly that size. The 64 hex digits of
    // each seed decode to the 32 bytes needed.
    const Ed25519KeyPair kp = Ed25519FromSeed(std::span<const uint8_t, 32>(U(seed)));
    EXPECT_EQ(Hex(S(kp.publicKey)), c.pub);
    EXPECT_EQ(Hex(S(kp.privateKey)), std::string(c.seed) + c.pub);
    const std::string msg = Unhex(c.msg);
    const auto sig = Ed25519Sign(kp.privateKey, U(msg));
    EXPECT_EQ(Hex(S(sig)), c.sig);
    EXPECT_TRUE(Ed25519Verify(kp.publicKey, U(msg), sig));
    EXPECT_FALSE(Ed25519Verify(kp.publicKey, U(msg + "x"), sig));
    // Dropping the first byte leaves a 31-byte key, which must give false and not a read beyond
    // its end.
    EXPECT_FALSE(Ed25519Verify(U(S(kp.publicKey).substr(1)), U(msg), sig));
  }
}

// RFC 7748 section 6.1: Alice's and Bob's public keys.
TEST(X25519Test, BasePointProducts) {
  const std::pair<const char*, const char*> cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& [priv, pub] : cases) {
    const std::string k = Unhex(priv);
    EXPECT_EQ(Hex(S(X25519Base(std::span<const uint8_t, 32>(U(k))))), pub);
  }
}

}  // namespace ed25519_test
}  // namespace platform::crypto
