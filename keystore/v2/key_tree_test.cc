/*
 * Checks the key tree against fixed vectors, counts its derivations and refuses some of them. The
 * first test compares the seed, nodes and path texts; the second swaps in a deriver that counts
 * child steps, to show that cached levels cost nothing and that threads agree; the third makes the
 * master or one child fail and looks at the error and at what stayed cached.
 */
#include "keystore/v2/key_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "keystore/bip39/bip39.h"
#include "keystore/v2/config/codes.h"

namespace keystore::v2 {
namespace key_tree_test {

using platform::crypto::kBip32Hardened;

std::string Hex(const std::array<uint8_t, 32>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // High half first: the byte 0xe2 gives 'e' and then '2'.
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

const std::string kAbout =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
// 2^31, the hardened bit: H + 44 is 2147483692, the number the path texts show.
constexpr uint32_t H = kBip32Hardened;

// A deriver that counts child derivations.
Bip32Deriver Counting(std::atomic<int>& children) {
  Bip32Deriver d;
  // Only child is replaced; master keeps its default. The counter is captured by reference, so it
  // must outlive the generator that holds this deriver.
  d.child = [&children](const Bip32Key& parent, uint32_t index) {
    ++children;
    return platform::crypto::Bip32Child(parent, index);
  };
  return d;
}

TEST(KeyTreeTest, Bip44Nodes) {
  auto [tree, err] = NewKeyTreeGeneratorByMnemonic(kAbout);
  ASSERT_TRUE(err.CheckSuccess());
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->GetMnemonic(), kAbout);
  EXPECT_EQ(tree->GetPassphrase(), "");
  EXPECT_EQ(tree->GetSeed(),
            bip39::NewSeedWithErrorChecking(kAbout, "", *bip39::wordlists::English()).value());

  // Nodes as an independent derivation from the standards gives them (key, chain code).
  struct Case {
    uint32_t coin, index;
    std::string path, key, chainCode;
  };
  const Case cases[] = {
      {0, 0, "m/2147483692'/2147483648'/2147483648'/0/0",
       "e284129cc0922579a535bbf4d1a3b25773090d28c909bc0fed73b5e0222cc372",
       "213909708058e0ec4a99c19d8e041c014ae6c7dc21d2a1fac86772df7ca357a6"},
      {0, 1, "m/2147483692'/2147483648'/2147483648'/0/1",
       "5c1141f60edd3095579529db7e88d964cb0a9ec0f814f6a10cd5cbd763078a0c",
       "035a07e55d123c872e271a70531e1f30402aa2221efb1d354190e0c25aff10ce"},
      {60, 0, "m/2147483692'/2147483708'/2147483648'/0/0",
       "1ab42cc412b618bdea3a599e3c9bae199ebf030895b039e9db1e30dafb12b727",
       "736094f4f24b67e838a4b3d23d31d229ca03e00c9bb99ce95da6d86e8b3847b5"},
  };
  for (const Case& c : cases) {
    auto node = tree->GetIndexKey(H + 44, H + c.coin, H, 0, c.index);
    ASSERT_TRUE(node.has_value()) << node.error().Text();
    EXPECT_EQ(node->path, c.path);
    EXPECT_EQ(Hex(node->key.key), c.key);
    EXPECT_EQ(Hex(node->key.chainCode), c.chainCode);
    // One for each step below the master: purpose, coin, account, change, index.
    EXPECT_EQ(node->key.depth, 5);
  }
  // The change level has not been asked for by itself; making the index nodes cached it on the
  // way.
  auto [cached, found] = tree->getKey("m/2147483692'/2147483648'/2147483648'/0");
  EXPECT_TRUE(found);
  EXPECT_EQ(cached, tree->GetChangeKey(H + 44, H, H, 0).value());

  // Purpose 44 passed without the hardened bit is a normal child, kept under the same-looking
  // text "m/44'", apart from m/2147483692'.
  auto normal = tree->GetCoinTypeKey(44, H);
  ASSERT_TRUE(normal.has_value());
  EXPECT_EQ(Hex(normal->key), "805068d4db39c7cdf3d3981850c25cd397246e52362c3f4c51b58a70785e1677");
  auto [p44, has44] = tree->getKey("m/44'");
  ASSERT_TRUE(has44);
  EXPECT_EQ(p44, platform::crypto::Bip32Child(tree->GetMasterKey().value(), 44).value());
  EXPECT_NE(p44, tree->GetPurposeKey(H + 44).value());
}

TEST(KeyTreeTest, RepeatedLookUpsDeriveNothingNew) {
  std::atomic<int> children = 0;
  auto [tree, err] = NewKeyTreeGeneratorByMnemonic(kAbout, Counting(children));
  ASSERT_TRUE(err.CheckSuccess());
  auto first = tree->GetIndexKey(H + 44, H, H, 0, 7);
  // From an empty cache all five levels below the master are derived.
  EXPECT_EQ(children, 5);
  EXPECT_EQ(tree->GetIndexKey(H + 44, H, H, 0, 7)->key, first->key);
  EXPECT_TRUE(tree->GetChangeKey(H + 44, H, H, 0).has_value());
  EXPECT_TRUE(tree->GetPurposeKey(H + 44).has_value());
  EXPECT_EQ(children, 5);
  // A sibling costs one derivation, a new account three.
  EXPECT_TRUE(tree->GetIndexKey(H + 44, H, H, 0, 8).has_value());
  EXPECT_EQ(children, 6);
  EXPECT_TRUE(tree->GetIndexKey(H + 44, H, H + 1, 0, 0).has_value());
  // Purpose and coin are cached, so account, change and index are new: 6 + 3 = 9.
  EXPECT_EQ(children, 9);

  // Threads asking for the same nodes all get equal ones.
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector sized beforehand, so the writes need no
  // lock. The counter is not checked, since threads that miss together may each derive the node.
  std::vector<Bip32Key> got(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] { got[t] = tree->GetIndexKey(H + 44, H + 2, H, 1, 3)->key; });
  }
  for (auto& t : threads) t.join();
  for (const Bip32Key& k : got) EXPECT_EQ(k, got[0]);
}

TEST(KeyTreeTest, RefusedDerivations) {
  // A master key the standard refuses (IL of 0, of n or more) gives 40017 and no generator.
  const std::string chain(32, '\x01');
  // Each il is the first half of the 64-byte digest, with chain as the second.
  for (std::string il :
       {std::string(32, '\0'),
        std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xba\xae\xdc"
                    "\xe6\xaf\x48\xa0\x3b\xbf\xd2\x5e\x8c\xd0\x36\x41\x41",
                    32)}) {
    Bip32Deriver d;
    d.master = [&](std::string_view) {
      return platform::crypto::Bip32MasterFromDigest(il + chain);
    };
    auto [tree, err] = NewKeyTreeGeneratorByMnemonic(kAbout, d);
    EXPECT_EQ(err.Code, config::ERROR_code_unusable_seed);
    // The deriver's own error is dropped; only the code comes back.
    EXPECT_TRUE(err.Msg.empty());
    EXPECT_EQ(tree, nullptr);
  }

  // A refused child is handed back unchanged and nothing is cached for its level.
  const platform::error::Error refusal = platform::error::Error::New("refused");
  Bip32Deriver d;
  d.child = [&](const Bip32Key& parent, uint32_t index) -> platform::error::Result<Bip32Key> {
    // Only the last level of the path below has index 5; the others are H + 44, H, H and 0, so
    // four levels succeed first.
    if (index == 5) return platform::error::Fail(refusal);
    return platform::crypto::Bip32Child(parent, index);
  };
  auto [tree, err] = NewKeyTreeGeneratorByMnemonic(kAbout, d);
  ASSERT_TRUE(err.CheckSuccess());
  auto r = tree->GetIndexKey(H + 44, H, H, 0, 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), refusal);
  EXPECT_FALSE(tree->getKey("m/2147483692'/2147483648'/2147483648'/0/5").second);
  // The parent was stored before the child was tried, so a later call starts from there.
  EXPECT_TRUE(tree->getKey("m/2147483692'/2147483648'/2147483648'/0").second);
}

}  // namespace key_tree_test
}  // namespace keystore::v2
