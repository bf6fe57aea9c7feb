// The wallet: indexes, selection, adding, importing, covering, deleting, the password reset, and
// the imported keys.

#include "keystore/v2/wallet.h"

#include <gtest/gtest.h>

#include "keystore/v2/aes.h"
#include "keystore/v2/coin_address/registry.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/test_util.h"

namespace keystore::v2 {
namespace wallet_test {

using testing::MemStore;

// Exercises the wallet through its public operations against an in-memory store. A test usually
// acts on a Fixture's wallet, then parses the store's bytes into a second wallet to see what was
// really saved. Save counts and byte comparisons show which refused operations left the store
// alone. The Mixed fixture adds values under several passwords, so that a reset can be checked for
// what it moves and what it leaves.
constexpr char kWords[] =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";
// A 32-byte key in the own coin's private-key text.
const std::string kPrk = "0x" + std::string(64, 'a');
// A different byte from kPrk, so a decrypted key shows which of the two it was: 32 bytes of 0xbb
// here, 0xaa there.
const std::string kPrk2 = "0x" + std::string(64, 'b');

// The store is shared between the fixture and the wallet, which lets a test read the saved bytes
// or make saving fail. The imported keys have a clock of their own, set by the tests that import.
struct Fixture {
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  std::unique_ptr<Wallet> w;
  Fixture() {
    testing::InitOnce();
    w = std::make_unique<Wallet>("", "IM", store);
    w->CheckHashClock = testing::SlowClock();
  }
  std::shared_ptr<Keystore> ks(int64_t i) { return w->GetKeystore(i).first; }
};

std::vector<int64_t> Indexes(const Wallet& w) {
  std::vector<int64_t> out;
  for (const auto& k : w.List()) out.push_back(k.Index);
  return out;
}

TEST(WalletTest, IndexAllocation) {
  Fixture f;
  for (int64_t want : {0, 1, 2}) EXPECT_EQ(f.w->AddKeystoreRand("pw").first, want);
  EXPECT_TRUE(f.w->DeleteKeystore(1, "pw").second.CheckSuccess());
  // The gap left by 1 is not filled: the next index is 3.
  EXPECT_EQ(f.w->AddKeystoreRand("pw").first, 3);
  EXPECT_EQ(Indexes(*f.w), (std::vector<int64_t>{0, 2, 3}));
  for (int64_t i : {0, 2, 3}) EXPECT_TRUE(f.w->DeleteKeystore(i, "pw").second.CheckSuccess());
  // Once the list is empty, 3 is given out again instead of 4.
  EXPECT_EQ(f.w->AddKeystoreRand("pw").first, 3);

  // A failed creation consumes its index all the same; the words were refused, so no keystore.
  auto [bad, err] = f.w->ImportMnemonic("abandon", "", "pw", "pw", "pw", "pw");
  EXPECT_EQ(bad, 4);
  EXPECT_EQ(err.Code, config::ERROR_code_Invalid_mnenomic);
  EXPECT_EQ(f.w->NewAddKeystore("n", "pw", "pw", "net", "dh", 2).first, 5);
  EXPECT_EQ(f.ks(5)->Addrs.size(), 2u);
  EXPECT_EQ(f.w->ImportMnemonicMoreCoinAddr(kWords, "", "pw", "pw", "pw", "pw", 3).first, 6);
  // The words are refused here too, but this call answers -1 where ImportMnemonic answered with
  // the index it had used.
  EXPECT_EQ(f.w->ImportMnemonicMoreCoinAddr("x", "", "pw", "pw", "pw", "pw", 3).first, -1);
  EXPECT_EQ(Indexes(*f.w), (std::vector<int64_t>{3, 5, 6}));
  // The coin address password must equal the keystore password; "other" differs from "pw", so
  // nothing is added.
  EXPECT_EQ(f.w->NewAddKeystore("n", "pw", "other", "net", "dh", 1),
            (std::pair<int64_t, utils::ERROR>{
                -1, {config::ERROR_code_addr_password_unequal_seed_password, ""}}));

  // The refused creations must not show in the stored record either.
  auto [loaded, perr] = ParseWallet(f.store->bytes());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(Indexes(*loaded), (std::vector<int64_t>{3, 5, 6}));
  EXPECT_TRUE(loaded->CheckIntact());
}

TEST(WalletTest, UseAndDelete) {
  Fixture f;
  f.w->AddKeystoreRand("pw");
  f.w->AddKeystoreRand("pw2");
  // Baseline for the counts below; the two refused Use calls must not add to it.
  const int saves = f.store->saves();
  EXPECT_EQ(f.w->Use(7, "pw").second,
            (utils::ERROR{config::ERROR_code_keystore_index_not_exist, "未找到索引对应密钥库"}));
  EXPECT_EQ(f.w->Use(1, "pw").second, (utils::ERROR{config::ERROR_code_seed_password_fail, ""}));
  EXPECT_EQ(f.w->GetUseKeystoreIndex(), 0);
  EXPECT_EQ(f.store->saves(), saves);
  auto [ks, err] = f.w->Use(1, "pw2");
  EXPECT_TRUE(err.CheckSuccess());
  // Use hands back the wallet's own object, not a copy.
  EXPECT_EQ(ks, f.ks(1));
  EXPECT_EQ(ParseWallet(f.store->bytes()).first->GetUseKeystoreIndex(), 1);

  EXPECT_EQ(f.w->DeleteKeystore(1, "pw").second.Code, config::ERROR_code_seed_password_fail);
  // Deleting an index that does not exist succeeds, whatever the password, and returns the full
  // list.
  auto [list, derr] = f.w->DeleteKeystore(9, "x");
  EXPECT_TRUE(derr.CheckSuccess());
  EXPECT_EQ(list.size(), 2u);
  // One save belongs to the successful Use; the two deletes above add one between them.
  EXPECT_EQ(f.store->saves(), saves + 2);
  ASSERT_EQ(list[1].Addrs.size(), 1u);
  // The list shares its records with the keystore, so the pointers are equal.
  EXPECT_EQ(list[1].Addrs[0], f.ks(1)->Addrs[0]);
  EXPECT_FALSE(list[1].Addrs[0]->AddrStr.empty());

  EXPECT_EQ(f.w->DeleteKeystore(1, "pw2").first.size(), 1u);
  // Deleting the keystore in use does not choose another: the selection still says 1, and looking
  // it up fails.
  EXPECT_EQ(f.w->GetUseKeystoreIndex(), 1);
  EXPECT_EQ(f.w->GetKeystoreUse().second.Code, config::ERROR_code_keystore_index_not_exist);
}

TEST(WalletTest, FailedImportsLeaveTheStoreAsItWas) {
  Fixture f;
  ASSERT_EQ(f.w->ImportMnemonic(kWords, "first", "pw", "pw", "pw", "pw").second.Code, 0u);
  auto first = f.ks(0);
  // The whole record is kept for comparison, so any save that changed a byte would be noticed.
  const std::string before = f.store->bytes();
  const std::string seed = first->CryptedSeed;

  EXPECT_EQ(f.w->ImportMnemonic("not a mnemonic", "", "pw", "pw", "pw", "pw").second.Code,
            config::ERROR_code_Invalid_mnenomic);
  // The seed password "pw" and the coin address password "other" differ, which is refused although
  // the words are valid.
  EXPECT_EQ(f.w->ImportMnemonicEncry(kWords, "", "", "pw", "other", "pw", "pw").Code,
            config::ERROR_code_addr_password_unequal_seed_password);
  EXPECT_EQ(f.w->ImportMnemonicCover(0, "not a mnemonic", "", "p", "p", "p", "p").Code,
            config::ERROR_code_Invalid_mnenomic);
  EXPECT_EQ(f.w->ImportMnemonicCoverMoreCoinAddr(0, kWords, "", "p", "q", "p", "p", 1).Code,
            config::ERROR_code_addr_password_unequal_seed_password);
  EXPECT_EQ(f.w->ImportMnemonicCover(5, kWords, "", "p", "p", "p", "p").Code,
            config::ERROR_code_keystore_index_not_exist);
  EXPECT_EQ(f.store->bytes(), before);
  EXPECT_EQ(Indexes(*f.w), std::vector<int64_t>{0});
  // The failed covers must leave the live keystore alone too, not just the store.
  EXPECT_EQ(first->CryptedSeed, seed);
  EXPECT_EQ(first->Addrs.size(), 1u);
  EXPECT_EQ(first->Nickname, "first");

  // A cover that succeeds keeps the keystore's index and place, with the new content.
  ASSERT_TRUE(f.w->AddKeystoreRand("pw").second.CheckSuccess());
  ASSERT_TRUE(f.w->ImportMnemonicCoverMoreCoinAddr(0, kWords, "covered", "p", "p", "p", "p", 2)
                  .CheckSuccess());
  // The cover fills the existing object, so a pointer taken before it sees the new content.
  EXPECT_EQ(f.ks(0), first);
  EXPECT_EQ(first->Nickname, "covered");
  EXPECT_EQ(first->Addrs.size(), 2u);
  // The new records must point back to this keystore, since a reset reads the salt through that
  // pointer.
  EXPECT_EQ(first->Addrs[0]->keystore, first.get());
  EXPECT_EQ(first->ExportMnemonic("p").first, kWords);
  // The two failed imports used up 1 and 2, so the added keystore got 3; the covers used no index.
  EXPECT_EQ(Indexes(*f.w), (std::vector<int64_t>{0, 3}));
  auto loaded = ParseWallet(f.store->bytes()).first;
  EXPECT_EQ(loaded->GetKeystore(0).first->Nickname, "covered");
}

TEST(WalletTest, ImportedKeys) {
  Fixture f;
  auto prks = f.w->GetPrks();
  prks->CheckHashClock = testing::SlowClock();
  EXPECT_EQ(prks->ImportPrk(kPrk, "YUX", "kp", "a"), (std::pair<uint32_t, utils::ERROR>{0, {}}));
  // The first import fixed the password for all imported keys, so a second one under "other" is
  // refused.
  EXPECT_EQ(prks->ImportPrk(kPrk2, "YUX", "other", "b").second,
            (utils::ERROR{config::ERROR_code_password_fail, "私钥密码错误"}));
  const int saves = f.store->saves();
  // Importing a key that is already there returns its index, 0, and saves nothing.
  EXPECT_EQ(prks->ImportPrk(kPrk, "YUX", "kp", "again").first, 0u);
  EXPECT_EQ(f.store->saves(), saves);
  EXPECT_EQ(prks->ImportPrk(kPrk, "YUX_DH", "kp", "").second.Code,
            config::ERROR_code_private_key_error);
  EXPECT_EQ(prks->ImportPrk(kPrk2, "YUX", "kp", "b").first, 1u);
  EXPECT_EQ(prks->ImportPrk("0x" + std::string(64, 'c'), "YUX", "kp", "c").first, 2u);
  auto [key, derr] = prks->DecryptPrkKey(1, "kp");
  EXPECT_TRUE(derr.CheckSuccess());
  EXPECT_EQ(key, std::string(32, '\xbb'));

  const utils::ERROR notFound{config::ERROR_code_keystore_index_not_exist, "未找到索引对应私钥"};
  const utils::ERROR wrong{config::ERROR_code_password_fail, "私钥密码错误"};
  // The password is wrong as well, yet the answer is that the key was not found: the index is
  // looked up first.
  EXPECT_EQ(prks->DecryptPrkKey(9, "bad").second, notFound);
  EXPECT_EQ(prks->DelPrkKey(9, "bad"), notFound);
  EXPECT_EQ(prks->UpdatePrkNickname(9, "bad", ""), notFound);
  EXPECT_EQ(prks->DecryptPrkKey(1, "bad").second, wrong);
  EXPECT_EQ(prks->DelPrkKey(1, "bad"), wrong);
  EXPECT_EQ(prks->UpdatePrkNickname(1, "bad", ""), wrong);

  EXPECT_TRUE(prks->DelPrkKey(1, "kp").CheckSuccess());
  // Index 1 is not filled while 2 is still there, so the key gets 3. After 3 itself is deleted,
  // the same number comes back.
  EXPECT_EQ(prks->ImportPrk(kPrk2, "YUX", "kp", "b").first, 3u);
  EXPECT_TRUE(prks->DelPrkKey(3, "kp").CheckSuccess());
  EXPECT_EQ(prks->ImportPrk(kPrk2, "YUX", "kp", "b").first, 3u);
  EXPECT_TRUE(prks->UpdatePrkNickname(0, "kp", "").CheckSuccess());

  auto loaded = ParseWallet(f.store->bytes()).first->GetPrks();
  // Keys 0, 2 and 3 remain.
  ASSERT_EQ(loaded->PrkList.size(), 3u);
  EXPECT_EQ(loaded->PrkList[0]->Nickname, "");
  // The quick check value is not part of the record, so after parsing the password has to be
  // proved by the stored slow one.
  EXPECT_TRUE(loaded->CheckHashTemp.empty());
  EXPECT_EQ(loaded->DecryptPrkKey(3, "kp").first, std::string(32, '\xbb'));
  // Keys without a stored check value accept no password.
  loaded->CheckHash.clear();
  loaded->CheckHashTemp.Set({});
  EXPECT_EQ(loaded->DecryptPrkKey(3, "kp").second, wrong);
}

// A keystore whose second own-coin record is under a password of its own, an entry kept for
// imported keys under another, and imported keys under the seed password.
struct Mixed : Fixture {
  Mixed() {
    w->ImportMnemonicMoreCoinAddr(kWords, "", "old", "old", "net", "dh", 2);
    auto k = ks(0);
    auto& r = *k->Addrs[1];
    auto [puk, prk, err] = r.DecryptPrkPuk("old");
    // The encryption key takes one round, while the check value below takes the keystore's full
    // count.
    auto key = *Hash32("own", k->Salt, 1);
    r.CryptedPuk = EncryptCBC(puk, key, k->Salt).first;
    r.CryptedPrk = EncryptCBC(prk.view(), key, k->Salt).first;
    r.CheckHash = *Hash32("own", k->Salt, k->Rounds);
    // Cleared so that no quick value from before stays beside the new check value.
    r.CheckHashTemp.Set({});

    auto pca = w->GetPrkCoinAddrs();
    pca->Salt = std::string(16, 's');
    pca->Rounds = 3;
    // The entry added below points to detached, and a reset takes the salt for re-encrypting from
    // there, so both must hold the same salt.
    pca->detached->Salt = pca->Salt;
    pca->detached->Rounds = pca->Rounds;
    auto e = std::make_shared<CoinAddressInfo>();
    e->keystore = pca->detached.get();
    e->CoinName = "ETH";
    platform::crypto::Bip32Key node;
    // A fixed key makes the same pair on every run.
    node.key.fill(0x11);
    auto [eprk, epuk, eerr] = coin_address::GetCoinTypeFactory("ETH")->BuildPukAndPrk(node);
    auto text = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
    auto pkey = *Hash32("pca", pca->Salt, 1);
    e->CryptedPuk = EncryptCBC(text(epuk), pkey, pca->Salt).first;
    e->CryptedPrk = EncryptCBC(text(eprk), pkey, pca->Salt).first;
    e->CheckHash = *Hash32("pca", pca->Salt, pca->Rounds);
    pca->Addrs.push_back(e);
    pca->addrMap["ETH_0"] = e;
    {
      // The entry was put in by hand, so it must be published before a save can include it;
      // publishing needs the lock held.
      std::unique_lock l(pca->lock);
      pca->publishLocked();
    }
    w->GetPrks()->CheckHashClock = testing::SlowClock();
    w->GetPrks()->ImportPrk(kPrk, "YUX", "old", "");
  }
};

// The third element of the result is the error; the keys themselves are ignored.
bool Opens(CoinAddressInfo& r, std::string_view pw) {
  return std::get<2>(r.DecryptPrkPuk(pw)).CheckSuccess();
}

TEST(WalletTest, ResetMovesOnlyWhatTheOldPasswordOpens) {
  Mixed f;
  const std::string before = f.store->bytes();
  EXPECT_EQ(f.w->ResetWalletPassword("bad", "new").Code, config::ERROR_code_seed_password_fail);
  EXPECT_EQ(f.store->bytes(), before);

  // An entry that cannot be decrypted stops the reset before anything moved.
  auto k = f.ks(0);
  const std::string prk0 = k->Addrs[0]->CryptedPrk;
  // The seed is planned before this record is reached, so the failure comes with work already
  // prepared; the old password must still open the seed afterwards.
  k->Addrs[0]->CryptedPrk.clear();
  EXPECT_EQ(f.w->ResetWalletPassword("old", "new").Code, config::ERROR_code_salt_size_too_small);
  EXPECT_EQ(f.store->bytes(), before);
  EXPECT_TRUE(k->CheckSeedPassword("old").value());
  // Put back so that the next reset can go through.
  k->Addrs[0]->CryptedPrk = prk0;

  ASSERT_TRUE(f.w->ResetWalletPassword("old", "new").CheckSuccess());
  auto stored = ParseWallet(f.store->bytes()).first;
  ASSERT_TRUE(stored);
  // The same checks run on the live wallet and on the one parsed from the store, so memory and
  // record must agree.
  for (Wallet* w : {f.w.get(), stored.get()}) {
    auto ks = w->GetKeystore(0).first;
    EXPECT_TRUE(ks->CheckSeedPassword("new").value());
    EXPECT_FALSE(ks->CheckSeedPassword("old").value());
    EXPECT_TRUE(Opens(*ks->Addrs[0], "new"));
    EXPECT_FALSE(Opens(*ks->Addrs[0], "old"));
    // The second record was under "own", not "old", so the reset skipped it.
    EXPECT_TRUE(Opens(*ks->Addrs[1], "own"));
    EXPECT_FALSE(Opens(*ks->Addrs[1], "new"));
    EXPECT_TRUE(std::get<2>(ks->GetNetAddrKeyPair("net")).CheckSuccess());
    EXPECT_TRUE(ks->GetDhAddrKeyPair("dh").second.CheckSuccess());
    EXPECT_TRUE(Opens(*w->GetPrkCoinAddrs()->Addrs[0], "pca"));
    // The imported keys were under "old" as well, so they moved along with the seed.
    EXPECT_EQ(w->GetPrks()->DecryptPrkKey(0, "new").first, std::string(32, '\xaa'));
    EXPECT_EQ(w->GetPrks()->DecryptPrkKey(0, "old").second.Code, config::ERROR_code_password_fail);
  }
}

TEST(WalletTest, ResetWithoutKeystores) {
  Fixture f;
  // With nothing to open, no password can be wrong: the reset succeeds and saves once.
  EXPECT_TRUE(f.w->ResetWalletPassword("anything", "new").CheckSuccess());
  EXPECT_EQ(f.store->saves(), 1);

  auto prks = f.w->GetPrks();
  prks->CheckHashClock = testing::SlowClock();
  prks->ImportPrk(kPrk, "YUX", "kp", "");
  const std::string before = f.store->bytes();
  // The imported key is now the one value that can confirm the old password, and "bad" does not
  // open it.
  EXPECT_EQ(f.w->ResetWalletPassword("bad", "new").Code, config::ERROR_code_password_fail);
  EXPECT_EQ(f.store->bytes(), before);
  EXPECT_EQ(prks->DecryptPrkKey(0, "kp").first, std::string(32, '\xaa'));
  EXPECT_TRUE(f.w->ResetWalletPassword("kp", "new").CheckSuccess());
  EXPECT_EQ(prks->DecryptPrkKey(0, "new").first, std::string(32, '\xaa'));
  EXPECT_EQ(ParseWallet(f.store->bytes()).first->GetPrks()->DecryptPrkKey(0, "new").first,
            std::string(32, '\xaa'));
}

TEST(WalletTest, SaveFailureKeepsTheChange) {
  Fixture f;
  f.w->AddKeystoreRand("pw");
  f.store->fail_ = true;
  // The keystore joins the wallet before the save is tried, so the error does not undo it. The
  // later save writes both 0 and 1.
  EXPECT_EQ(f.w->AddKeystoreRand("pw").second.Msg, "disk full");
  f.store->fail_ = false;
  EXPECT_TRUE(f.w->Save().CheckSuccess());
  EXPECT_EQ(Indexes(*ParseWallet(f.store->bytes()).first), (std::vector<int64_t>{0, 1}));
  Wallet none("", "IM", nullptr);
  // Without a store, both calls stop before any record is assembled or read.
  EXPECT_EQ(none.Save(), (utils::ERROR{2, "no store"}));
  EXPECT_EQ(none.Load(), (utils::ERROR{2, "no store"}));
}

}  // namespace wallet_test
}  // namespace keystore::v2
