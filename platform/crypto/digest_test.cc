/*
 * Checks the hash, HMAC, PBKDF2 and comparison helpers against fixed expected values. Each test
 * stands alone: it calls the functions directly on short inputs and compares the raw digest in
 * hex. The PBKDF2 functions return a Result, so their success is asserted before the value is
 * read.
 */
#include <gtest/gtest.h>

#include "platform/crypto/compare.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/pbkdf2.h"
#include "platform/crypto/sha2.h"
#include "platform/crypto/test_hex.h"

namespace platform::crypto {
namespace {

using testing::Hex;

TEST(DigestTest, PublishedDigests) {
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(Sha512("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(Hex(Ripemd160("")), "9c1185a5c5e9fc54612808977ee8f548b2258d31");
  EXPECT_EQ(Hex(Ripemd160("abc")), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
  // Pins the order of the composition: SHA-256 runs first and RIPEMD-160 shortens its 32 bytes to
  // 20.
  EXPECT_EQ(Hash160("abc"), Ripemd160(Sha256("abc")));
}

TEST(DigestTest, HmacRfc4231Case2) {
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  EXPECT_EQ(Hex(HmacSha256(key, data)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(HmacSha512(key, data)),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
  // An empty key and message are valid input and still give a full 32-byte code; only the length
  // is checked.
  EXPECT_EQ(HmacSha256("", "").size(), 32u);
}

TEST(DigestTest, Pbkdf2Rfc7914Section11) {
  // 64 bytes are two SHA-256 outputs, so the second line of expected hex covers PBKDF2's block
  // index going from 1 to 2.
  auto a = Pbkdf2HmacSha256("passwd", "salt", 1, 64);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(Hex(*a),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  auto b = Pbkdf2HmacSha256("Password", "NaCl", 80000, 64);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(Hex(*b),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
  // The BIP-39 seed of the empty-passphrase "abandon ... about" sentence is PBKDF2-HMAC-SHA512.
  auto seed = Pbkdf2HmacSha512(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "about",
      "mnemonicTREZOR", 2048, 64);
  ASSERT_TRUE(seed.has_value());
  // For SHA-512 the same 64 bytes are a single block.
  EXPECT_EQ(Hex(*seed),
            "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e5349553"
            "1f09a6987599d18264c1e1c92f2cf141630c7a3c4ab7c81b2f001698e7463b04");
  // Zero iterations must come back as an error and not as a key.
  EXPECT_FALSE(Pbkdf2HmacSha256("p", "s", 0, 32).has_value());
}

TEST(DigestTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // A string and its own prefix are unequal whichever side is longer, because the lengths are
  // compared before the bytes.
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace platform::crypto
