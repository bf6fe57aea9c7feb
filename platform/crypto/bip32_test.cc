/*
 * Checks BIP-32 derivation against published vectors and at the edges of the valid key range. The
 * first test walks each path from its seed, one Bip32Child call per index, and compares the final
 * node's fields with the expected ones. The second bypasses the HMAC through
 * Bip32MasterFromDigest, since no practical seed is known that would hash to an out-of-range key.
 */
#include "platform/crypto/bip32.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/crypto/test_hex.h"

namespace platform::crypto {
namespace {

using testing::Hex;
using testing::Unhex;

// Hex seeds, selected by Chain::seed: 0, 1 and 2 stand for test vectors 1, 2 and 3.
const char* const kSeeds[] = {
    "000102030405060708090a0b0c0d0e0f",
    "fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b78"
    "75726f6c696663605d5a5754514e4b484542",
    "4b381541583be4423346c643850da4b320e46a87ae3d2a4e6da11eba819cd4acba45d239319ac14f863b8d5ab5a0"
    "d0c64d2e8a1e7d1457df2e5a3c51c73235be",
};

// Private key and chain code of every chain of the standard's test vectors 1 to 3.
TEST(Bip32Test, StandardVectors) {
  // One expected node: the path lists the child indexes from the master down, and an empty path
  // means the master itself.
  struct Chain {
    int seed;
    std::vector<uint32_t> path;
    const char* key;
    const char* chainCode;
  };
  // Hardened indexes are written out in decimal with the top bit set: 2147483648 is 0', 2147483650
  // is 2' and 4294967295 is 2147483647'. The master key of seed 2 starts with a zero byte, so an
  // implementation that strips leading zeros fails there.
  const std::vector<Chain> chains = {
      {0,
       {},
       "e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35",
       "873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508"},
      {0,
       {2147483648u},
       "edb2e14f9ee77d26dd93b4ecede8d16ed408ce149b6cd80b0715a2d911a0afea",
       "47fdacbd0f1097043b78c63c20c34ef4ed9a111d980047ad16282c7ae6236141"},
      {0,
       {2147483648u, 1u},
       "3c6cb8d0f6a264c91ea8b5030fadaa8e538b020f0a387421a12de9319dc93368",
       "2a7857631386ba23dacac34180dd1983734e444fdbf774041578e9b6adb37c19"},
      {0,
       {2147483648u, 1u, 2147483650u},
       "cbce0d719ecf7431d88e6a89fa1483e02e35092af60c042b1df2ff59fa424dca",
       "04466b9cc8e161e966409ca52986c584f07e9dc81f735db683c3ff6ec7b1503f"},
      {0,
       {2147483648u, 1u, 2147483650u, 2u},
       "0f479245fb19a38a1954c5c7c0ebab2f9bdfd96a17563ef28a6a4b1a2a764ef4",
       "cfb71883f01676f587d023cc53a35bc7f88f724b1f8c2892ac1275ac822a3edd"},
      {0,
       {2147483648u, 1u, 2147483650u, 2u, 1000000000u},
       "471b76e389e528d6de6d816857e012c5455051cad6660850e58372a6c3e6e7c8",
       "c783e67b921d2beb8f6b389cc646d7263b4145701dadd2161548a8b078e65e9e"},
      {1,
       {},
       "4b03d6fc340455b363f51020ad3ecca4f0850280cf436c70c727923f6db46c3e",
       "60499f801b896d83179a4374aeb7822aaeaceaa0db1f85ee3e904c4defbd9689"},
      {1,
       {0u},
       "abe74a98f6c7eabee0428f53798f0ab8aa1bd37873999041703c742f15ac7e1e",
       "f0909affaa7ee7abe5dd4e100598d4dc53cd709d5a5c2cac40e7412f232f7c9c"},
      {1,
       {0u, 4294967295u},
       "877c779ad9687164e9c2f4f0f4ff0340814392330693ce95a58fe18fd52e6e93",
       "be17a268474a6bb9c61e1d720cf6215e2a88c5406c4aee7b38547f585c9a37d9"},
      {1,
       {0u, 4294967295u, 1u},
       "704addf544a06e5ee4bea37098463c23613da32020d604506da8c0518e1da4b7",
       "f366f48f1ea9f2d1d3fe958c95ca84ea18e4c4ddb9366c336c927eb246fb38cb"},
      {1,
       {0u, 4294967295u, 1u, 4294967294u},
       "f1c7c871a54a804afe328b4c83a1c33b8e5ff48f5087273f04efa83b247d6a2d",
       "637807030d55d01f9a0cb3a7839515d796bd07706386a6eddf06cc29a65a0e29"},
      {1,
       {0u, 4294967295u, 1u, 4294967294u, 2u},
       "bb7d39bdb83ecf58f2fd82b6d918341cbef428661ef01ab97c28a4842125ac23",
       "9452b549be8cea3ecb7a84bec10dcfd94afe4d129ebfd3b3cb58eedf394ed271"},
      {2,
       {},
       "00ddb80b067e0d4993197fe10f2657a844a384589847602d56f0c629c81aae32",
       "01d28a3e53cffa419ec122c968b3259e16b65076495494d97cae10bbfec3c36f"},
      {2,
       {2147483648u},
       "491f7a2eebc7b57028e0d3faa0acda02e75c33b03c48fb288c41e2ea44e1daef",
       "e5fea12a97b927fc9dc3d2cb0d1ea1cf50aa5a1fdc1f933e8906bb38df3377bd"},
  };
  for (const Chain& c : chains) {
    auto node = Bip32Master(Unhex(kSeeds[c.seed]));
    ASSERT_TRUE(node.has_value());
    // A master has no parent, and its fingerprint field is expected to be 0.
    uint32_t parentFingerprint = 0;
    for (uint32_t i : c.path) {
      // Must be read before the next line replaces node with its child; after the loop it holds
      // the fingerprint of the last node's parent.
      parentFingerprint = node->Fingerprint();
      node = Bip32Child(*node, i);
      ASSERT_TRUE(node.has_value()) << node.error().Text();
    }
    EXPECT_EQ(Hex({reinterpret_cast<const char*>(node->key.data()), 32}), c.key);
    EXPECT_EQ(Hex({reinterpret_cast<const char*>(node->chainCode.data()), 32}), c.chainCode);
    // Each step adds one level, so a path of five indexes must end at depth 5.
    EXPECT_EQ(node->depth, c.path.size());
    EXPECT_EQ(node->childNumber, c.path.empty() ? 0 : c.path.back());
    EXPECT_EQ(node->parentFingerprint, parentFingerprint);
  }
  // The master fingerprint of vector 1, as its m/0' serialisation shows.
  EXPECT_EQ(Bip32Master(Unhex(kSeeds[0]))->Fingerprint(), 0x3442193eu);
  EXPECT_EQ(Hex(Bip32Master(Unhex(kSeeds[0]))->PublicKey()),
            "0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2");
}

// A digest is the key half followed by the chain code half, so each case sets the key bytes
// directly.
TEST(Bip32Test, RefusesInvalidMasterKeys) {
  const std::string chain(32, '\x07');
  const std::string n = Unhex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  const std::string nMinus1 =
      Unhex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140");
  // Zero, the group order n itself and the largest 32-byte value are all outside the range 1 to
  // n-1.
  for (const std::string& il : {std::string(32, '\0'), n, std::string(32, '\xff')}) {
    auto r = Bip32MasterFromDigest(il + chain);
    ASSERT_FALSE(r.has_value());
    // The returned error wraps ErrBip32InvalidKey with more text, so it is matched through its
    // cause and not by comparing messages.
    EXPECT_TRUE(platform::error::Is(r.error(), ErrBip32InvalidKey));
  }
  // n-1 is the largest valid key, which pins the upper bound exactly.
  EXPECT_TRUE(Bip32MasterFromDigest(nMinus1 + chain).has_value());
  // 32 bytes alone fail the length check, before any key is looked at.
  EXPECT_FALSE(Bip32MasterFromDigest(chain).has_value());
}

}  // namespace
}  // namespace platform::crypto
