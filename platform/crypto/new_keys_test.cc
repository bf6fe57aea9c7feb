// secp256k1 key forms, BLAKE2b digests and SLIP-0010 Ed25519 derivation.

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "platform/crypto/blake2b.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/secp256k1_keys.h"
#include "platform/crypto/slip10.h"
#include "platform/crypto/test_hex.h"

namespace platform::crypto {
namespace new_keys_test {

using testing::Hex;
using testing::Unhex;

// The span points into the string, so a temporary may be passed only where the span is not used
// after the full expression.
std::span<const uint8_t> S(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The order n of the secp256k1 group, big-endian. Valid private keys run from 1 to n - 1.
const std::string kOrderHex = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

TEST(Secp256k1Keys, ScalarsWithoutPublicKeyAreRefused) {
  // Private key 1 gives the curve's generator itself, so the expected text is a published
  // constant.
  const std::string one = Unhex(std::string(62, '0') + "01");
  auto c = Secp256k1PublicKey(S(one), true);
  ASSERT_TRUE(c);
  EXPECT_EQ(Hex(*c), "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  auto u = Secp256k1PublicKey(S(one), false);
  ASSERT_TRUE(u);
  // The first 66 digits are the prefix 04 and the 32-byte x coordinate, the same x that follows 02
  // in the compressed form.
  EXPECT_EQ(Hex(*u).substr(0, 66),
            "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  // Parsing the 65-byte form and asking for the compressed one must match the key made directly in
  // that form.
  auto back = Secp256k1ParsePublicKey(S(*u), true);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *c);

  // The refused keys are zero, the order itself, and byte strings one short of and one over 32
  // bytes.
  for (const std::string& bad :
       {std::string(32, '\0'), Unhex(kOrderHex), std::string(31, '\1'), std::string(33, '\1')}) {
    EXPECT_FALSE(Secp256k1PublicKey(S(bad), true)) << Hex(bad);
  }
  // No point has x = 0, and 0x05 is no encoding's first byte.
  EXPECT_FALSE(Secp256k1ParsePublicKey(S("\x02" + std::string(32, '\0')), true));
  // The x coordinate stays valid here, so the refusal can come only from the first byte.
  EXPECT_FALSE(Secp256k1ParsePublicKey(S("\x05" + c->substr(1)), true));
  EXPECT_FALSE(Secp256k1ParsePublicKey({}, true));
}

TEST(Secp256k1Keys, ReduceScalar) {
  // The order reduces to 0 and the order plus one to 1. Two bytes are padded with zeros on the
  // left. Of 33 bytes only the first 32 count, so the trailing 77 has no effect and the result is
  // 2^256 - 1 - n.
  struct Case {
    std::string in, want;
  } cases[] = {
      {kOrderHex, std::string(64, '0')},
      {kOrderHex.substr(0, 62) + "42", std::string(62, '0') + "01"},
      {"abc0", std::string(60, '0') + "abc0"},
      {std::string(64, 'f') + "77",
       "000000000000000000000000000000014551231950b75fc4402da1732fc9bebe"},
  };
  for (const Case& c : cases) {
    const std::string in = Unhex(c.in);
    auto got = Secp256k1ReduceScalar(S(in));
    EXPECT_EQ(Hex(std::string(got.begin(), got.end())), c.want) << c.in;
  }
}

TEST(Blake2b, DigestLengthsAsPython) {
  // hashlib.blake2b(data, digest_size=n) of Debian's python3.
  EXPECT_EQ(Hex(Blake2b({}, 20)), "3345524abf6bbe1809449224b5972c41790b6cf2");
  const std::string abc = "abc";
  // BLAKE2b mixes the digest length into its starting state, so a short digest is not a prefix of
  // a longer one: this begins with 63 and the 64-byte digest with ba.
  EXPECT_EQ(Hex(Blake2b(S(abc), 4)), "63906248");
  EXPECT_EQ(Hex(Blake2b(S(abc), 64)),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5"
            "de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(Slip10, Ed25519Vectors) {
  const std::string seed1 = Unhex("000102030405060708090a0b0c0d0e0f");
  const std::string seed2 = Unhex(
      "fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b78"
      "75726f6c696663605d5a5754514e4b484542");
  struct Case {
    // A reference, so the seed strings must outlive the table; both are declared before it in the
    // same scope.
    const std::string& seed;
    std::string path, key, chain, pub;
  } cases[] = {
      {seed1, "m", "2b4be7f19ee27bbf30c667b642d5f4aa69fd169872f8fc3059c08ebae2eb19e7",
       "90046a93de5380a72b5e45010748567d5ea02bbf6522f979e05c0d8d8ca9fffb",
       "a4b2856bfec510abab89753fac1ac0e1112364e7d250545963f135f2a33188ed"},
      {seed1, "m/0'/1'/2'/2'/1000000000'",
       "8f94d394a8e8fd6b1bc2f3f49f5c47e385281d5c17e65324b0f62483e37e8793",
       "68789923a0cac2cd5a29172a475fe9e0fb14cd6adb5ad98a3fa70333e7afa230", ""},
      {seed2, "m", "171cb88b1b3c1db25add599712e36245d75bc65a1a5c9e18d76f9f2b1eab4012",
       "ef70a74db9c3a5af931b5fe73ed8e1a53464133654fd55e7a66f8570b8e33c3b", ""},
      {seed2, "m/0'/2147483647'/1'/2147483646'/2'",
       "551d333177df541ad876a60ea71f00447931c0a9da16f227c11ea080d7391b8d",
       "5d70af781f3a37b829f0d060924d5e960bdc02e85423494afc0b1a41bbe196d4",
       "47150c75db263559a70d5778bf36abbab30fb061ad69f69ece61a72b0cfa4fc0"},
  };
  for (const Case& c : cases) {
    auto k = Slip10Ed25519Derive(c.seed, c.path);
    ASSERT_TRUE(k) << c.path;
    EXPECT_EQ(Hex(std::string(k->key.begin(), k->key.end())), c.key) << c.path;
    EXPECT_EQ(Hex(std::string(k->chainCode.begin(), k->chainCode.end())), c.chain) << c.path;
    // An empty pub marks a case for which no public key is compared.
    if (!c.pub.empty()) {
      auto pair = Ed25519FromSeed(k->key);
      EXPECT_EQ(Hex(std::string(pair.publicKey.begin(), pair.publicKey.end())), c.pub);
    }
  }
  // Refused are an empty path, a root other than m, a step without the hardening mark in first or
  // later place, an empty step, an index of 2^31, which is one above the largest allowed, and an
  // index that is not a number.
  for (const char* bad : {"", "x/0'", "m/0", "m/0'/1", "m//1'", "m/2147483648'", "m/a'"}) {
    EXPECT_FALSE(Slip10Ed25519Derive(seed1, bad)) << bad;
  }
}

}  // namespace new_keys_test
}  // namespace platform::crypto
