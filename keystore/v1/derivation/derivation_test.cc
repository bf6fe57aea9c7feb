/*
 * Runs the key manager from encrypted entropy to finished address. Manager() encrypts fixed
 * entropy and lets GeneratePrivate decrypt it, so the tests start from one known sentence. A child
 * function that records or refuses child numbers shows which steps were derived and which came
 * from the cache.
 */
#include "keystore/v1/derivation/derivation.h"

#include <gtest/gtest.h>

#include "keystore/bip39/wordlists/wordlists.h"
#include "keystore/v1/salt.h"
#include "keystore/v2/aes.h"
#include "platform/crypto/ed25519.h"

namespace keystore::v1::derivation {
namespace {

constexpr uint32_t kOwnCoin = 733 + ZeroQuote;

// With derived given, a second manager is built from the first one's sentence and notes each child
// number before deriving it, so the vector must outlive that manager.
std::unique_ptr<KeyManager> Manager(std::vector<uint32_t>* derived = nullptr) {
  bip39::wordlists::Init();
  const std::string entropy(16, '\x42');
  const std::string key(32, 'p');
  auto [seeds, err] = v2::EncryptCBC(entropy, key, Salt);
  EXPECT_TRUE(err.CheckSuccess());
  auto km = GeneratePrivate(seeds, key, Salt, *bip39::wordlists::English());
  EXPECT_TRUE(km.has_value());
  if (!derived) return std::move(*km);
  return std::make_unique<KeyManager>((*km)->Mnemonic(),
                                      [derived](const Bip32Key& parent, uint32_t index) {
                                        derived->push_back(index);
                                        return platform::crypto::Bip32Child(parent, index);
                                      });
}

TEST(KeyManagerTest, PathCache) {
  std::vector<uint32_t> derived;
  auto km = Manager(&derived);
  auto k5 = km->GetKey(PurposeBIP44, kOwnCoin, 0, 0, 5);
  ASSERT_TRUE(k5.has_value()) << k5.error().Text();
  EXPECT_EQ(k5->path, "m/44'/733'/0'/0/5");
  EXPECT_EQ(km->CachedPaths(),
            (std::vector<std::string>{"m", "m/44'", "m/44'/733'", "m/44'/733'/0'",
                                      "m/44'/733'/0'/0", "m/44'/733'/0'/0/5"}));
  // Six paths but five child numbers: the master key comes from the seed, not through the child
  // function.
  EXPECT_EQ(derived, (std::vector<uint32_t>{PurposeBIP44, kOwnCoin, ZeroQuote, 0, 5}));
  derived.clear();
  ASSERT_TRUE(km->GetKey(PurposeBIP44, kOwnCoin, 0, 0, 6).has_value());
  // The parent m/44'/733'/0'/0 is already kept, so only the last step is derived.
  EXPECT_EQ(derived, (std::vector<uint32_t>{6}));
  EXPECT_EQ(km->CachedPaths().size(), 7u);

  // The account is hardened here; 2^31 wraps to child 0 and shows as passed.
  derived.clear();
  // 0x80000000 + 0x80000000 is 0 modulo 2^32. Purpose and coin type are kept, which leaves
  // account, change and index to derive.
  auto wrapped = km->GetKey(PurposeBIP44, kOwnCoin, ZeroQuote, 0, 0);
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->path, "m/44'/733'/2147483648'/0/0");
  EXPECT_EQ(derived, (std::vector<uint32_t>{0, 0, 0}));

  // The same as an uncached manager of the same sentence.
  auto plain = Manager();
  EXPECT_EQ(plain->GetKey(PurposeBIP44, kOwnCoin, 0, 0, 5)->Bip32Key, k5->Bip32Key);
  EXPECT_EQ(plain->GetSeed().size(), 64u);
}

TEST(KeyManagerTest, DerivationErrorStoresNothing) {
  auto km = Manager();
  KeyManager failing(km->Mnemonic(), [](const Bip32Key& parent, uint32_t index) {
    if (index == 7) return platform::error::Result<Bip32Key>(platform::error::Fail("refused"));
    return platform::crypto::Bip32Child(parent, index);
  });
  EXPECT_FALSE(failing.GetKey(PurposeBIP44, kOwnCoin, 0, 0, 7).has_value());
  // The master and its four descendants above the index were kept before 7 was refused; the
  // refused path itself is missing.
  EXPECT_EQ(failing.CachedPaths().size(), 5u);
}

TEST(BipKeyTest, CreateAddr) {
  auto km = Manager();
  auto k = km->GetKey(PurposeBIP44, kOwnCoin, 0, 0, 0);
  ASSERT_TRUE(k.has_value());
  auto [addr, pub, prv] = k->CreateAddr("IM");
  auto [addr2, pub2, prv2] = k->CreateAddr("IM");
  EXPECT_EQ(addr, addr2);
  EXPECT_EQ(prv, prv2);
  ASSERT_EQ(prv.size(), 64u);
  // The 64 bytes are the 32-byte seed followed by the public key, so the first half is the BIP-32
  // private key itself.
  EXPECT_EQ(std::vector<uint8_t>(prv.begin(), prv.begin() + 32),
            std::vector<uint8_t>(k->Bip32Key.key.begin(), k->Bip32Key.key.end()));
  EXPECT_EQ(std::vector<uint8_t>(prv.begin() + 32, prv.end()), pub);
  EXPECT_EQ(addr, crypto::BuildAddr("IM", pub));
  EXPECT_EQ(addr.Bytes().size(), 27u);
}

TEST(GeneratePrivateTest, Failures) {
  bip39::wordlists::Init();
  const std::string key(32, 'p');
  // The iv length is checked first, so neither the key nor the ciphertext matters here.
  auto badIv = GeneratePrivate(std::string(16, 0), key, "short", *bip39::wordlists::English());
  ASSERT_FALSE(badIv.has_value());
  EXPECT_EQ(badIv.error().Text(), "VI length error(5)\uff0caes cbc IV length should be16");
  // Entropy of a length no sentence has.
  auto [seeds, err] = v2::EncryptCBC(std::string(15, 1), key, Salt);
  ASSERT_TRUE(err.CheckSuccess());
  // Fifteen bytes pad to one whole block and decrypt without error. BIP-39 takes 16 to 32 bytes in
  // steps of 4, so it is the sentence step that refuses.
  EXPECT_FALSE(GeneratePrivate(seeds, key, Salt, *bip39::wordlists::English()).has_value());
}

}  // namespace
}  // namespace keystore::v1::derivation
