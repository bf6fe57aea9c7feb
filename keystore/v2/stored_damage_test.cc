// Stored values that are not what the key store wrote: round counts no check could finish.

#include <gtest/gtest.h>

#include "keystore/bip39/bip39.h"
#include "keystore/bip39/wordlists/wordlists.h"
#include "keystore/v2/aes.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/config/config.h"
#include "keystore/v2/test_util.h"
#include "keystore/v2/wallet.h"

namespace keystore::v2 {
namespace stored_damage_test {

using testing::MemStore;

constexpr uint64_t kDamaged = config::ERROR_code_wallet_incomplete;
const std::string kSalt = "0123456789abcdef";
const std::string kEntropy(16, '\x42');

// PBKDF2-HMAC-SHA256("pw", kSalt, config::roundsMax rounds), from python3's hashlib.
constexpr char kCheckAtMax[] = "4085c9b5aeb8a342b3e34b1a49d9e568a3a6c34f113b6ea54b9962515d3dfb5f";

std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A wallet record whose keystore, imported keys and imported keys' entries all take rounds; only
// the keystore's check value is the real one, and only for config::roundsMax.
std::string WalletUnder(uint64_t rounds) {
  const std::string key = *Hash32("pw", kSalt, 1);
  protobuf::Wallet rec;
  protobuf::Keystore& k = rec.Keystore.emplace_back();
  k.Salt = kSalt;
  k.Rounds = rounds;
  k.CheckHash = rounds == config::roundsMax ? Unhex(kCheckAtMax) : std::string(32, 'c');
  k.CryptedSeed = EncryptCBC(kEntropy, key, kSalt).first;
  auto& prks = rec.Prks.emplace();
  prks.Salt = kSalt;
  prks.Rounds = rounds;
  prks.CheckHash = std::string(32, 'c');
  prks.PrkList.emplace_back().CryptedPrk = EncryptCBC(std::string(32, 'k'), key, kSalt).first;
  auto& pca = rec.PrkCoinAddrs.emplace();
  pca.Salt = kSalt;
  pca.Rounds = rounds;
  protobuf::CoinAddress& e = pca.CoinAddr.emplace_back();
  e.CoinName = "ETH";
  e.CheckHash = std::string(32, 'c');
  return *rec.Marshal();
}

TEST(StoredDamageTest, RoundCountsAboveTheBoundAreRefusedAtOnce) {
  testing::InitOnce();
  for (uint64_t rounds : {config::roundsMax + 1, uint64_t{(1u << 31) - 1}}) {
    SCOPED_TRACE(rounds);
    auto store = std::make_shared<MemStore>();
    store->set(WalletUnder(rounds));
    Wallet w("", "", store);
    EXPECT_EQ(w.Load().Code, kDamaged);
    // Loaded all the same, as every damaged record is; no check then starts on those rounds.
    auto ks = w.GetKeystore(0).first;
    ASSERT_TRUE(ks);
    EXPECT_FALSE(ks->CheckIntact());
    auto [words, err] = ks->ExportMnemonic("pw");
    EXPECT_EQ(err.Code, kDamaged);
    EXPECT_TRUE(words.empty());
    EXPECT_EQ(w.Use(0, "pw").second.Code, kDamaged);
    EXPECT_EQ(ks->CreateCoinAddr("", "pw", "pw").second.Code, kDamaged);
    EXPECT_EQ(w.GetPrks()->DecryptPrkKey(0, "pw").second.Code, kDamaged);
    EXPECT_EQ(w.GetPrks()->ImportPrk("0x" + std::string(64, 'a'), "YUX", "pw", "").second.Code,
              kDamaged);
    EXPECT_EQ(std::get<2>(w.GetPrkCoinAddrs()->Addrs[0]->DecryptPrkPuk("pw")).Code, kDamaged);
    EXPECT_EQ(w.ResetWalletPassword("pw", "new").Code, kDamaged);
    EXPECT_EQ(store->bytes(), WalletUnder(rounds));

    // A keystore stored on its own, the same.
    auto lone = newKeystore("");
    lone->store = std::make_shared<MemStore>();
    std::static_pointer_cast<MemStore>(lone->store)
        ->set(*ParseWallet(WalletUnder(rounds)).first->GetKeystore(0).first->Proto());
    EXPECT_EQ(lone->Load().Code, kDamaged);
    EXPECT_EQ(lone->ExportMnemonic("pw").second.Code, kDamaged);
  }

  // The bound itself is a count the key store may have written: it loads and opens.
  auto store = std::make_shared<MemStore>();
  store->set(WalletUnder(config::roundsMax));
  Wallet w("", "", store);
  EXPECT_EQ(w.Load().Code, 0u);
  auto [words, err] = w.GetKeystore(0).first->ExportMnemonic("pw");
  EXPECT_EQ(err.Code, 0u);
  EXPECT_EQ(words, *bip39::NewMnemonic(kEntropy, *bip39::wordlists::English()));
}

}  // namespace stored_damage_test
}  // namespace keystore::v2
