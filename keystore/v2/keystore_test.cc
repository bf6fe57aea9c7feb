// Keystores on their own: seeding, mnemonics, passwords, own-coin, network and key-agreement keys.

#include "keystore/v2/keystore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "keystore/v1/salt.h"
#include "keystore/v2/aes.h"
#include "keystore/v2/coin_address/address_coin.h"
#include "keystore/v2/coin_address/custom_keys.h"
#include "keystore/v2/coin_address/registry.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/config/config.h"
#include "keystore/v2/test_util.h"
#include "platform/crypto/ed25519.h"
#include "platform/testenv/testenv.h"

namespace keystore::v2 {
namespace keystore_test {

using testing::Hex;
using testing::MemStore;

// A fixed phrase lets separate keystores be compared key by key, and the Python check starts from
// the same words.
constexpr char kWords[] =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// A keystore with a store but no seed. Tests seed it themselves to count saves, or leave it
// unseeded to see how lookups answer when there are no records.
struct Lone {
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  std::shared_ptr<Keystore> ks;
  Lone() {
    testing::InitOnce();
    ks = newKeystore("IM");
    ks->store = store;
    ks->CheckHashClock = testing::SlowClock();
  }
};

// Uses one password for the seed and the own-coin addresses, as seeding refuses two different
// ones. The keystore shares ownership of its store, so both outlive the local Lone. The check is
// an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
std::shared_ptr<Keystore> Imported(std::string_view pw = "pw", int64_t coinAddrNum = 1,
                                   std::string_view net = "net", std::string_view dh = "dh") {
  Lone l;
  auto err = l.ks->ImportMnemonicMoreCoinAddr(kWords, "n", pw, pw, net, dh, coinAddrNum);
  EXPECT_TRUE(err.CheckSuccess()) << err.String();
  return l.ks;
}

// Counts separators, so it relies on single spaces between words: "a b c" has two and gives 3.
size_t Words(const std::string& s) {
  return s.empty() ? 0 : std::count(s.begin(), s.end(), ' ') + 1;
}

TEST(KeystoreTest, SeedingAndItsRecords) {
  struct {
    // Zero is valid: the seed, the network record and the key-agreement record are still made,
    // only the own-coin list stays empty.
    int64_t coinAddrNum;
    std::string coinPw;
    uint64_t code;
    size_t addrs;
  } cases[] = {{0, "pw", 0, 0}, {2, "pw", 0, 2}, {1, "other", 40021, 0}};
  for (const auto& c : cases) {
    Lone l;
    auto err = l.ks->CreateRand("nick", "pw", c.coinPw, "net", "dh", c.coinAddrNum);
    EXPECT_EQ(err.Code, c.code) << err.String();
    EXPECT_EQ(l.ks->Addrs.size(), c.addrs);
    if (c.code != 0) {
      // Nothing was seeded, nothing saved.
      EXPECT_TRUE(l.ks->CryptedSeed.empty());
      EXPECT_EQ(l.store->saves(), 0);
      continue;
    }
    // Seeding saves once at the end, however many addresses it makes.
    EXPECT_EQ(l.store->saves(), 1);
    EXPECT_EQ(l.ks->NetAddrs.size(), 1u);
    EXPECT_EQ(l.ks->DHAddrs.size(), 1u);
    EXPECT_EQ(l.ks->Version, 2u);
    EXPECT_TRUE(l.ks->CheckIntact());
    for (uint32_t i = 0; i < c.addrs; ++i) EXPECT_EQ(l.ks->Addrs[i]->Index, i);
  }
}

// Follows one phrase through plain export, export wrapped under a words password, import into a
// second keystore, and export in another language.
TEST(KeystoreTest, MnemonicExports) {
  Lone l;
  ASSERT_TRUE(l.ks->CreateRand("", "pw", "pw", "pw", "pw", 0).CheckSuccess());
  auto [plain, e1] = l.ks->ExportMnemonic("pw");
  ASSERT_TRUE(e1.CheckSuccess());
  EXPECT_EQ(Words(plain), 12u);
  // An empty words password means no wrapping, and the plain words come back.
  auto [same, e2] = l.ks->ExportMnemonicEncry("pw", "");
  EXPECT_EQ(same, plain);
  auto [wrapped, e3] = l.ks->ExportMnemonicEncry("pw", "words pw");
  ASSERT_TRUE(e3.CheckSuccess());
  // In BIP-39 twelve words encode 16 bytes and 24 words encode 32, so the wrapped form carries
  // twice the data and still reads as a phrase.
  EXPECT_EQ(Words(wrapped), 24u);

  // Unwrapped on import, the same seed; a wrong words password seeds nothing.
  Lone other;
  EXPECT_EQ(other.ks->ImportMnemonicEncry(wrapped, "", "wrong", "p2", "p2", "p2", "p2").Code,
            config::ERROR_code_password_fail);
  EXPECT_TRUE(other.ks->CryptedSeed.empty());
  EXPECT_EQ(other.store->saves(), 0);
  ASSERT_TRUE(other.ks->ImportMnemonicEncry(wrapped, "", "words pw", "p2", "p2", "p2", "p2")
                  .CheckSuccess());
  // The second keystore has other passwords throughout, so equal words show that the seed itself
  // came across.
  EXPECT_EQ(other.ks->ExportMnemonic("p2").first, plain);
  EXPECT_EQ(other.ks->ImportMnemonicEncry("not words", "", "", "p2", "p2", "p2", "p2").Code,
            utils::ERROR_CODE_system_error_self);

  l.ks->SetLang("cn");
  auto [cn, e4] = l.ks->ExportMnemonic("pw");
  ASSERT_TRUE(e4.CheckSuccess());
  EXPECT_NE(cn, plain);
  EXPECT_GT(static_cast<unsigned char>(cn[0]), 0x7f);
  // The language is not part of the stored record, so the parsed keystore exports English again.
  auto [back, perr] = ParseKeystore(*l.ks->Proto());
  ASSERT_TRUE(back) << perr.Text();
  EXPECT_EQ(back->ExportMnemonic("pw").first, plain);

  // Too few words. Here the answer is the invalid mnemonic code, where the wrapped import above
  // gave the system error.
  EXPECT_EQ(Lone().ks->ImportMnemonic("abandon abandon", "", "p", "p", "p", "p").Code,
            config::ERROR_code_Invalid_mnenomic);
}

// Both the bytes and the save count are compared, because a save that wrote identical bytes would
// show only in the count. The right password at the end proves that the same call does save.
TEST(KeystoreTest, WrongSeedPasswordChangesNothing) {
  auto ks = Imported();
  // The cast holds because Lone attaches a MemStore to every keystore that Imported returns.
  auto store = std::static_pointer_cast<MemStore>(ks->store);
  const std::string before = store->bytes();
  const int saves = store->saves();
  EXPECT_EQ(ks->ExportMnemonic("bad").second.Code, config::ERROR_code_seed_password_fail);
  EXPECT_EQ(ks->ExportMnemonicEncry("bad", "w").second.Code, config::ERROR_code_seed_password_fail);
  EXPECT_EQ(ks->UpdateKeystoreNickname("x", "bad").Code, config::ERROR_code_seed_password_fail);
  EXPECT_EQ(ks->UpdateSeedPwd("bad", "new").Code, config::ERROR_code_seed_password_fail);
  EXPECT_EQ(store->bytes(), before);
  EXPECT_EQ(store->saves(), saves);
  EXPECT_EQ(ks->Nickname, "n");
  EXPECT_TRUE(ks->UpdateKeystoreNickname("x", "pw").CheckSuccess());
  EXPECT_EQ(ParseKeystore(store->bytes()).first->Nickname, "x");
}

TEST(KeystoreTest, CheckIntactAndTheQuickCheck) {
  struct {
    // The rows pair the length of the check value with the seed: 32 bytes are intact only with a
    // seed beside them, 64 bytes only without one.
    size_t check;
    bool seed;
    bool intact;
  } cases[] = {
      {0, true, false}, {32, true, true}, {64, true, false}, {64, false, true}, {32, false, false}};
  for (const auto& c : cases) {
    Keystore ks;
    ks.CheckHash = std::string(c.check, 'h');
    if (c.seed) ks.CryptedSeed = std::string(32, 's');
    EXPECT_EQ(ks.CheckIntact(), c.intact) << c.check << c.seed;
  }

  auto ks = Imported();
  auto [loaded, err] = ParseKeystore(*ks->Proto());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->CheckHashTemp.empty());
  // A refused password must leave the quick value empty, or a later check would be measured
  // against the wrong hash.
  EXPECT_FALSE(*loaded->CheckSeedPassword("bad"));
  EXPECT_TRUE(loaded->CheckHashTemp.empty());
  EXPECT_TRUE(*loaded->CheckSeedPassword("pw"));
  // The first accepted password leaves its one-iteration hash here, which spares later checks the
  // full Rounds.
  EXPECT_EQ(loaded->CheckHashTemp.Get(), *Hash32("pw", loaded->Salt, 1));
  // From now on one iteration decides, even against a damaged stored value.
  loaded->CheckHash = std::string(32, 'x');
  EXPECT_TRUE(*loaded->CheckSeedPassword("pw"));
  EXPECT_FALSE(*loaded->CheckSeedPassword("bad"));
}

// A record of the keystore moved under a password of its own, as a stored wallet may hold one.
void OwnPassword(Keystore& ks, CoinAddressInfo& r, std::string_view seedPw, std::string_view pw) {
  auto [puk, prk, err] = r.DecryptPrkPuk(seedPw);
  ASSERT_TRUE(err.CheckSuccess());
  // The key takes one iteration and the check value below takes Rounds. Swapping them would give a
  // record that no password opens.
  auto key = *Hash32(pw, ks.Salt, 1);
  r.CryptedPuk = EncryptCBC(puk, key, ks.Salt).first;
  r.CryptedPrk = EncryptCBC(prk.view(), key, ks.Salt).first;
  r.CheckHash = *Hash32(pw, ks.Salt, ks.Rounds);
  r.CheckHashTemp.Set({});
}

// Record 0 shares the seed password and must move with it, while record 1 has its own and must be
// left alone. The network and key-agreement records keep their passwords too.
TEST(KeystoreTest, SeedPasswordChange) {
  auto ks = Imported("pw", 2);
  OwnPassword(*ks, *ks->Addrs[1], "pw", "own");
  auto [words, e0] = ks->ExportMnemonic("pw");
  ASSERT_TRUE(ks->UpdateSeedPwd("pw", "new").CheckSuccess());
  EXPECT_EQ(ks->ExportMnemonic("pw").second.Code, config::ERROR_code_seed_password_fail);
  EXPECT_EQ(ks->ExportMnemonic("new").first, words);

  auto [puk0, prk0, e1] = ks->Addrs[0]->DecryptPrkPuk("new");
  EXPECT_TRUE(e1.CheckSuccess());
  EXPECT_EQ(puk0.size(), 32u);
  EXPECT_TRUE(ks->Addrs[0]->CheckHash.empty());
  // The record of another password stays as it was and opens with it alone.
  EXPECT_FALSE(ks->Addrs[1]->CheckHash.empty());
  EXPECT_TRUE(std::get<2>(ks->Addrs[1]->DecryptPrkPuk("own")).CheckSuccess());
  EXPECT_EQ(std::get<2>(ks->Addrs[1]->DecryptPrkPuk("new")).Code, config::ERROR_code_password_fail);
  EXPECT_TRUE(std::get<2>(ks->GetNetAddrKeyPair("net")).CheckSuccess());
  EXPECT_TRUE(ks->GetDhAddrKeyPair("dh").second.CheckSuccess());

  // A record that cannot be opened stops the change before anything moved.
  ks->Addrs[0]->CryptedPrk.clear();
  const std::string seed = ks->CryptedSeed;
  // Record 0 has no check value of its own, so the change has to open it, and the empty ciphertext
  // gives this code. The seed must then still be under "new", since a half-finished change would
  // leave seed and records under different passwords.
  EXPECT_EQ(ks->UpdateSeedPwd("new", "newer").Code, config::ERROR_code_salt_size_too_small);
  EXPECT_EQ(ks->CryptedSeed, seed);
  EXPECT_TRUE(ks->ExportMnemonic("new").second.CheckSuccess());
}

// Creation, lookup by index and by address bytes, and the refusals of own-coin records. addr1
// holds the bytes of the second address and names that record in the later calls.
TEST(KeystoreTest, OwnCoinAddresses) {
  auto ks = Imported("pw", 1);
  auto [addr1, e1] = ks->CreateCoinAddr("second", "pw", "pw");
  ASSERT_TRUE(e1.CheckSuccess());
  EXPECT_EQ(ks->Addrs[1]->Index, 1u);
  EXPECT_EQ(ks->FindCoinAddr(*ks->Addrs[1]->Addr), ks->Addrs[1]);

  const size_t n = ks->Addrs.size();
  EXPECT_EQ(ks->CreateCoinAddr("", "pw", "other").second.Code,
            config::ERROR_code_addr_password_unequal_seed_password);
  platform::log::LogBuildDefaultConsole();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ks->CreateCoinAddr("", "bad", "bad").second.Code,
            config::ERROR_code_seed_password_fail);
  std::string logged = ::testing::internal::GetCapturedStderr();
  // A refused creation logs exactly one line, so the error is not reported again on its way up.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
  EXPECT_NE(logged.find("\"l\":\"error\""), std::string::npos) << logged;
  // The error is itself JSON inside a JSON string, hence the escaped quotes: code 40003 with an
  // empty message.
  EXPECT_NE(logged.find("\"ERR\":\"{\\\"c\\\":40003,\\\"m\\\":\\\"\\\"}\""), std::string::npos)
      << logged;
  EXPECT_EQ(ks->Addrs.size(), n);

  auto [text, puk, prk, e2] = ks->GetCoinAddrKeyByIndex("pw", 1);
  ASSERT_TRUE(e2.CheckSuccess());
  EXPECT_EQ(puk.substr(0, 2), "0x");
  // "0x" and 64 digits for a 32-byte public key.
  EXPECT_EQ(puk.size(), 2 + 64u);
  EXPECT_EQ(puk.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  EXPECT_EQ(text, ks->Addrs[1]->GetAddrStr());
  auto [t2, p2, k2, e3] = ks->GetCoinAddrKeyByIndex("pw", 9);
  EXPECT_EQ(e3, (utils::ERROR{config::ERROR_code_coin_type_not_exist, "地址不存在"}));
  EXPECT_EQ(std::get<3>(ks->GetCoinAddrKeyByIndex("bad", 1)).Code,
            config::ERROR_code_password_fail);

  EXPECT_EQ(ks->UpdateCoinAddrPwd(addr1, "pw", "x"),
            (utils::ERROR{2, "该地址与seed使用同一密码，不支持单独修改密码！！"}));
  // Bytes that match no record give not found, although the password would be right for the
  // existing ones.
  EXPECT_EQ(ks->UpdateCoinAddrPwd({1, 2, 3}, "pw", "x").Code, config::ERROR_code_addr_not_found);
  EXPECT_EQ(ks->GetCoinAddrInfo(addr1, "bad").second.Code,
            config::ERROR_code_coinAddr_password_fail);
  EXPECT_EQ(ks->GetZeroAddress().first, ks->Addrs[0]);
  // Without a seed there is no first address, and the answer is an error code.
  EXPECT_EQ(Lone().ks->GetZeroAddress().second.Code, config::ERROR_code_addr_not_found);

  // A record of its own password changes it; the old one is then refused.
  OwnPassword(*ks, *ks->Addrs[1], "pw", "own");
  ASSERT_TRUE(ks->UpdateCoinAddrPwd(addr1, "own", "own2").CheckSuccess());
  EXPECT_EQ(ks->GetCoinAddrInfo(addr1, "own").second.Code,
            config::ERROR_code_coinAddr_password_fail);
  EXPECT_TRUE(ks->GetCoinAddrInfo(addr1, "own2").second.CheckSuccess());
}

// Rebuilds the address of record 0 in the long form and then in the legacy one, and checks that
// the version and the address map follow each time.
TEST(KeystoreTest, AddressRebuilds) {
  auto ks = Imported("pw", 1);
  const auto shortForm = ks->Addrs[0]->Addr->Bytes();
  // The long form first, so the legacy rebuild visibly moves the address.
  config::ShortAddress = false;
  ASSERT_TRUE(ks->ConvertNewVersionAddress(0, "pw").CheckSuccess());
  // The flag is process-wide, so it is put back before the short form is compared and before other
  // tests run.
  config::ShortAddress = true;
  const auto longForm = ks->Addrs[0]->Addr->Bytes();
  EXPECT_EQ(longForm.size(), 2 + 32 + 4 + 1u);
  EXPECT_EQ(ks->Version, 2u);

  // The legacy rebuild also marks the keystore as version 1, which is why the creation after it is
  // refused as old.
  ASSERT_TRUE(ks->ConvertOldVersionAddress(0, "pw").CheckSuccess());
  EXPECT_EQ(ks->Version, 1u);
  EXPECT_EQ(ks->Addrs[0]->Addr->Bytes(), shortForm);
  EXPECT_EQ(ks->CreateCoinAddr("", "pw", "pw").second.Code, config::ERROR_code_version_old);
  EXPECT_EQ(ks->FindCoinAddr(*ks->Addrs[0]->Addr), ks->Addrs[0]);
  // The map entry under the former address must be gone, or the record could still be found by
  // bytes it no longer has.
  EXPECT_EQ(ks->FindCoinAddr(coin_address::AddressCoin(longForm)), nullptr);
  EXPECT_EQ(ks->ConvertOldVersionAddress(1, "pw").Code, config::ERROR_code_addr_not_found);
  EXPECT_EQ(ks->ConvertOldVersionAddress(0, "bad").Code, config::ERROR_code_seed_password_fail);
  // A negative index counts as a missing address and never reaches the list.
  EXPECT_EQ(ks->ConvertNewVersionAddress(-1, "pw").Code, config::ERROR_code_addr_not_found);
}

// The two keystores share their words but no password, so equal keys show that the passwords only
// protect the keys and take no part in deriving them.
TEST(KeystoreTest, NetworkAndKeyAgreementKeys) {
  auto a = Imported("pw", 1, "net", "dh");
  auto b = Imported("pw2", 0, "net2", "dh2");
  auto [pubA, prkA, e1] = a->GetNetAddrKeyPair("net");
  ASSERT_TRUE(e1.CheckSuccess());
  EXPECT_EQ(pubA.size(), 32u);
  ASSERT_EQ(prkA.size(), 64u);
  // An Ed25519 private key in its 64-byte form is the 32-byte seed followed by the public key.
  EXPECT_EQ(prkA.substr(32), pubA);
  EXPECT_EQ(std::get<0>(b->GetNetAddrKeyPair("net2")), pubA);
  EXPECT_EQ(std::get<2>(a->GetNetAddrKeyPair("bad")).Code,
            config::ERROR_code_netAddr_password_fail);
  EXPECT_EQ(a->GetDHAddrInfo("bad").second.Code, config::ERROR_code_dhkey_password_fail);

  auto [dh, e2] = a->GetDhAddrKeyPair("dh");
  ASSERT_TRUE(e2.CheckSuccess());
  EXPECT_EQ(dh.PublicKey, platform::crypto::X25519Base(dh.PrivateKey));
  EXPECT_EQ(b->GetDhAddrKeyPair("dh2").first, dh);

  // A second record holds the same keys and becomes the one in use.
  auto [bytes, e3] = a->CreateNetAddr("pw", "net3");
  EXPECT_TRUE(e3.CheckSuccess());
  // With the chain in use the call returns no address bytes; the test with HkdfChain off gets
  // them.
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(a->NetAddrs.size(), 2u);
  EXPECT_EQ(std::get<0>(a->GetNetAddrKeyPair("net3")), pubA);
  EXPECT_EQ(a->CreateNetAddr("bad", "net3").second.Code, config::ERROR_code_seed_password_fail);

  ASSERT_TRUE(a->UpdateNetAddrPwd("net3", "net4").CheckSuccess());
  EXPECT_EQ(std::get<2>(a->GetNetAddrKeyPair("net3")).Code,
            config::ERROR_code_netAddr_password_fail);
  EXPECT_EQ(std::get<1>(a->GetNetAddrKeyPair("net4")), prkA);
  // Finds the password from the private key, so it has to name "net4", the one set by the change
  // above.
  EXPECT_EQ(a->GetPwdByPrk(prkA), (std::pair<std::string, utils::ERROR>{"net4", {}}));
  EXPECT_EQ(a->GetPwdByPrk(std::string(64, 'x')).second.Code, config::ERROR_code_private_key_error);
  // With no network record at all the answer is not found; a key that matches none of the existing
  // records is a private key error.
  EXPECT_EQ(Lone().ks->GetPwdByPrk(prkA).second.Code, config::ERROR_code_addr_not_found);
  EXPECT_EQ(Lone().ks->GetNetAddrInfo("x").second.Code, config::ERROR_code_addr_not_found);

  ASSERT_TRUE(a->UpdateDHKeyPwd("dh", "dh5").CheckSuccess());
  EXPECT_EQ(a->GetDhAddrKeyPair("dh5").first, dh);

  // A key-agreement key that decrypts short is refused as damaged, not padded into another key.
  auto& rec = *a->DHAddrs.back();
  auto key = *Hash32("dh5", a->Salt, 1);
  // 31 bytes is one short of an X25519 key. The record's check value is untouched and still
  // accepts "dh5", so the refusal can come only from the length.
  rec.CryptedPrk = EncryptCBC(std::string(31, 'k'), key, a->Salt).first;
  EXPECT_EQ(a->GetDhAddrKeyPair("dh5").second.Code, config::ERROR_code_wallet_incomplete);
}

// With HkdfChain off, the network and key-agreement keys come from the same key tree as the coin
// addresses, and their passwords must then equal the seed's.
TEST(KeystoreTest, KeysThroughTheKeyTreeWithoutTheChain) {
  config::HkdfChain = false;
  Lone bad;
  // "net" differs from the seed password "pw", which is enough to refuse the whole import.
  EXPECT_EQ(bad.ks->ImportMnemonic(kWords, "", "pw", "pw", "net", "pw").Code,
            config::ERROR_code_addr_password_unequal_seed_password);
  auto ks = Imported("pw", 1, "pw", "pw");
  auto [bytes, err] = ks->CreateNetAddr("pw", "pw");
  // Restored before the first ASSERT, so a failure there cannot leave the process-wide flag off
  // for the tests that follow.
  config::HkdfChain = true;
  ASSERT_TRUE(err.CheckSuccess());
  // The network records are the own coin's keys of indexes 0 and 1, the first also the first
  // own-coin address.
  EXPECT_EQ(ks->NetAddrs[1]->Index, 1u);
  EXPECT_EQ(ks->NetAddrs[0]->Addr->Bytes(), ks->Addrs[0]->Addr->Bytes());
  EXPECT_EQ(bytes, ks->NetAddrs[1]->Addr->Bytes());
  EXPECT_EQ(ks->DHAddrs[0]->CoinName, coin_address::GetCoinNameCustomDH());
  auto [dh, derr] = ks->GetDhAddrKeyPair("pw");
  ASSERT_TRUE(derr.CheckSuccess());
  EXPECT_EQ(dh.PublicKey, platform::crypto::X25519Base(dh.PrivateKey));
}

// The same keys from python3's hashlib, hmac, ecdsa and nacl, step by step.
TEST(KeystoreTest, DerivationAgreesWithPython) {
  // Two own-coin addresses let the script check index 1 as well as index 0.
  auto ks = Imported("pw", 2);
  auto [pub, prk, e1] = ks->GetNetAddrKeyPair("net");
  auto [dh, e2] = ks->GetDhAddrKeyPair("dh");
  ASSERT_TRUE(e1.CheckSuccess() && e2.CheckSuccess());
  // The process id keeps test processes running side by side from writing the same file.
  std::string path = ::testing::TempDir() + "derive_" + std::to_string(getpid()) + ".txt";
  {
    // The inner block closes the stream, so the file is complete before the script reads it.
    std::ofstream out(path);
    // One label and its value per line, bytes in hex. The script reads this file, so a renamed
    // label has to change there too.
    out << "words " << kWords << "\npre IM\nchainsalt " << Hex(v1::Salt) << "\ncoin "
        << coin_address::GetCoinTypeCustom().first << "\naddr0 " << Hex(ks->Addrs[0]->Addr->Bytes())
        << "\naddr1 " << Hex(ks->Addrs[1]->Addr->Bytes()) << "\nnet " << Hex(pub) << "\ndh "
        << Hex(std::string_view(reinterpret_cast<const char*>(dh.PublicKey.data()), 32)) << "\n";
  }
  // The script's exit status is the verdict, and zero means its own derivation agrees.
  EXPECT_EQ(std::system(("/usr/bin/python3 " +
                         platform::testenv::SourcePath("keystore/v2/derive_check.py") + " " + path)
                            .c_str()),
            0);
  std::remove(path.c_str());
}

}  // namespace keystore_test
}  // namespace keystore::v2
