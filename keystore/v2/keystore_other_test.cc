// Other-coin addresses of a keystore: creation by coin name and index, key export, nickname and
// password changes, and their stored form.

#include <gtest/gtest.h>

#include "keystore/v2/aes.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/config/config.h"
#include "keystore/v2/keystore.h"
#include "keystore/v2/test_util.h"
#include "keystore/v2/wallet.h"

namespace keystore::v2 {
namespace keystore_other_test {

using testing::MemStore;

// The expected addresses and keys below belong to exactly these words, so changing one of them
// invalidates the whole table.
constexpr char kWords[] =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
// The hardened bit of a BIP-32 path element: kH + 44 is 44', or 0x8000002C.
constexpr uint32_t kH = 0x80000000u;

// A keystore of its own for each test, outside any wallet and seeded from kWords. The seed and the
// own-coin addresses share "pw", while the network and key-agreement keys have "net" and "dh". The
// store is attached before the import because Save refuses a keystore that has neither a wallet
// nor a store.
struct Fixture {
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  std::shared_ptr<Keystore> ks;
  Fixture() {
    testing::InitOnce();
    ks = newKeystore("IM");
    ks->store = store;
    ks->CheckHashClock = testing::SlowClock();
    auto err = ks->ImportMnemonic(kWords, "n", "pw", "pw", "net", "dh");
    EXPECT_TRUE(err.CheckSuccess()) << err.String();
  }
};

// Creates a record for each row in one keystore, compares its path and address, exports its key,
// and repeats the address check on a keystore parsed from the saved bytes. Sharing one keystore
// matters: AddrsOther grows in table order, so the last loop can pair records and rows by
// position.
TEST(KeystoreOtherTest, PublishedAddressesAndTheirDerivation) {
  Fixture f;
  // Addresses from Debian's python3 (hashlib, hmac, python3-ecdsa, pycryptodome's Keccak) along
  // each path of the "abandon … about" words, and the published native and Taproot vectors.
  struct Case {
    std::string coin;
    uint32_t index;
    // Compared with the record's fields as they are kept. Most rows expect the hardened bit in the
    // value, but the SOL row expects plain 44, 501 and 0 although its path is hardened.
    uint32_t purpose, coinType, account;
    std::string address;
  } cases[] = {
      {"BTC", 0, kH + 44, kH + 0, kH, "1LqBGSKuX5yYUonjxT5qGfpUsXKYYWeabA"},
      {"BTC", 1, kH + 44, kH + 0, kH, "1Ak8PffB2meyfYnbXZR9EGfLfFZVpzJvQP"},
      {"BTC_NativeSegWit", 0, kH + 84, kH + 0, kH, "bc1qcr8te4kr609gcawutmrza0j4xv80jy8z306fyu"},
      {"BTC_NestedSegWit", 0, kH + 49, kH + 0, kH, "37VucYSaXLCAsxYyAPfbSi9eh4iEcbShgf"},
      {"BTC_Taproot", 0, kH + 86, kH + 0, kH,
       "bc1p5cyxnuxmeuwuvkwfem96lqzszd02n6xdcjrs20cac6yqjjwudpxqkedrcr"},
      {"LTC", 0, kH + 44, kH + 2, kH, "LUWPbpM43E2p7ZSh8cyTBEkvpHmr3cB8Ez"},
      {"LTC_NestedSegWit", 0, kH + 49, kH + 2, kH, "M7wtsL7wSHDBJVMWWhtQfTMSYYkyooAAXM"},
      {"DOGE", 0, kH + 44, kH + 3, kH, "DBus3bamQjgJULBJtYXpEzDWQRwF5iwxgC"},
      {"ETH", 0, kH + 44, kH + 60, kH, "0x9858EfFD232B4033E47d90003D41EC34EcaEda94"},
      {"BNB", 0, kH + 44, kH + 60, kH, "0x9858EfFD232B4033E47d90003D41EC34EcaEda94"},
      {"ETC", 0, kH + 44, kH + 61, kH, "0xFA22515E43658ce56A7682B801e9B5456f511420"},
      // From PyNaCl over SLIP-0010 along m/44'/501'/0'/3'.
      {"SOL", 3, 44, 501, 0, "EbRros2uDEJC6pnyrkj6woipb4PSejP7Q4sWuPyFopZN"},
  };
  for (const Case& c : cases) {
    auto [r, err] = f.ks->CreateAddressCoinType("nick", "pw", "pw", c.coin, c.index);
    ASSERT_TRUE(err.CheckSuccess()) << c.coin << ": " << err.String();
    EXPECT_EQ(r->CoinName, c.coin);
    EXPECT_EQ(r->Purpose, c.purpose) << c.coin;
    EXPECT_EQ(r->CoinType, c.coinType) << c.coin;
    EXPECT_EQ(r->Account, c.account) << c.coin;
    EXPECT_EQ(r->Change, 0u);
    EXPECT_EQ(r->Index, c.index);
    EXPECT_EQ(r->Nickname, "nick");
    // An empty check value marks a record that opens with the seed password and has none of its
    // own.
    EXPECT_TRUE(r->CheckHash.empty());
    EXPECT_EQ(r->Addr->String(), c.address) << c.coin;
    // The lookup goes by coin name and index, not by address, so ETH and BNB stay two records
    // although both rows hold the same address.
    auto [addr, puk, prk, kerr] = f.ks->GetAddressKeyCoinType("pw", c.coin, c.index);
    ASSERT_TRUE(kerr.CheckSuccess());
    EXPECT_EQ(addr, c.address);
  }
  // Bitcoin keys are exported as a compressed point in hex, here with the prefix 03, and as a
  // private key in WIF, which for a compressed mainnet key begins with K or L.
  auto [addr, puk, prk, err] = f.ks->GetAddressKeyCoinType("pw", "BTC_NativeSegWit", 0);
  EXPECT_EQ(puk, "0x0330d54fd0dd420a6e5f8d3624f5f3482cae350f79d5f0753bf5beef9c2d91af3c");
  EXPECT_EQ(prk, "KyZpNDKnfs94vbrwhJneDi77V6jF64PWPF8x5cdJb8ifgg2DUc9d");
  auto [a2, p2, k2, e2] = f.ks->GetAddressKeyCoinType("pw", "ETH", 0);
  // "0x" and 64 hex digits for a 32-byte key.
  EXPECT_EQ(k2.size(), 66u);
  EXPECT_TRUE(k2.starts_with("0x"));
  auto [a3, p3, k3, e3] = f.ks->GetAddressKeyCoinType("pw", "SOL", 3);
  // An Ed25519 public key is 32 bytes and has no prefix byte, hence 64 digits after "0x".
  EXPECT_EQ(p3.size(), 2u + 64u);

  // The stored form gives every record its address object back.
  auto [loaded, lerr] = ParseKeystore(f.store->bytes());
  ASSERT_FALSE(lerr) << lerr.Text();
  ASSERT_EQ(loaded->AddrsOther.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_NE(loaded->AddrsOther[i]->Addr, nullptr);
    EXPECT_EQ(loaded->AddrsOther[i]->Addr->String(), cases[i].address);
  }
  // Address objects alone would not make this work: the lookup also needs the coin-and-index map,
  // which relinkLocked rebuilds after parsing. Row 4 is BTC_Taproot.
  EXPECT_EQ(std::get<0>(loaded->GetAddressKeyCoinType("pw", "BTC_Taproot", 0)), cases[4].address);
}

// The steps build on each other. The table must leave the list empty, TRX index 0 is then the one
// record the later refusals work on, and its save count is the base for the checks that follow.
TEST(KeystoreOtherTest, Refusals) {
  Fixture f;
  struct Case {
    // The "wrong" rows give the same value twice, so their failure comes from the seed check and
    // not from the two passwords differing.
    std::string coin, seedPw, addrPw;
    uint64_t code;
    // Compared only for the not_achieve code. The empty text of the DASH row is therefore an
    // expectation, while in the password rows it goes unused.
    std::string msg;
  } cases[] = {
      {"YUX", "pw", "pw", config::ERROR_code_coin_type_addr_not_achieve,
       "创建YUX地址请使用CreateCoinAddr方法"},
      {"YUX_DH", "pw", "pw", config::ERROR_code_coin_type_addr_not_achieve,
       "创建YUX_DH地址请使用CreateDHKey方法"},
      {"DASH", "pw", "pw", config::ERROR_code_coin_type_addr_not_achieve, ""},
      {"BTC", "wrong", "wrong", config::ERROR_code_seed_password_fail, ""},
      {"SOL", "wrong", "wrong", config::ERROR_code_seed_password_fail, ""},
      {"BTC", "pw", "other", config::ERROR_code_addr_password_unequal_seed_password, ""},
      {"SOL", "pw", "other", config::ERROR_code_addr_password_unequal_seed_password, ""},
  };
  for (const Case& c : cases) {
    auto [r, err] = f.ks->CreateAddressCoinType("", c.seedPw, c.addrPw, c.coin, 0);
    EXPECT_EQ(err.Code, c.code) << c.coin;
    if (c.code == config::ERROR_code_coin_type_addr_not_achieve) {
      EXPECT_EQ(err.Msg, c.msg);
    }
    EXPECT_EQ(r, nullptr);
  }
  EXPECT_TRUE(f.ks->AddrsOther.empty());

  ASSERT_TRUE(f.ks->CreateAddressCoinType("", "pw", "pw", "TRX", 0).second.CheckSuccess());
  // Read after the one successful creation, so a duplicate that wrote anything would show as a
  // higher count.
  const int saves = f.store->saves();
  EXPECT_EQ(f.ks->CreateAddressCoinType("", "pw", "pw", "TRX", 0).second.Code,
            config::ERROR_code_address_already_exists);
  EXPECT_EQ(f.ks->AddrsOther.size(), 1u);
  EXPECT_EQ(f.store->saves(), saves);

  // The old version refuses before any other check, the own coin's name included.
  f.ks->Version = config::VERSION_v1;
  // With a current version YUX would give the not_achieve code and TRX index 0 the already-exists
  // code, so one common answer shows that the version is looked at first.
  for (const char* coin : {"YUX", "TRX", "XRP"}) {
    EXPECT_EQ(f.ks->CreateAddressCoinType("", "pw", "pw", coin, 0).second.Code,
              config::ERROR_code_version_old);
  }
  // Put back so that the FIL creation further down gets as far as its save.
  f.ks->Version = 0;

  auto [a, p, k, missing] = f.ks->GetAddressKeyCoinType("pw", "TRX", 1);
  EXPECT_EQ(missing, (utils::ERROR{config::ERROR_code_addr_not_found, "未找到此地址"}));
  // The export reports a wrong password with the general code, while the nickname and password
  // changes below use the coin address one.
  EXPECT_EQ(std::get<3>(f.ks->GetAddressKeyCoinType("bad", "TRX", 0)).Code,
            config::ERROR_code_password_fail);
  EXPECT_EQ(f.ks->UpdateCoinTypeAddressNickname("TRX", 1, "pw", "x").Code,
            config::ERROR_code_addr_not_found);
  EXPECT_EQ(f.ks->UpdateCoinTypeAddressNickname("TRX", 0, "bad", "x").Code,
            config::ERROR_code_coinAddr_password_fail);
  EXPECT_EQ(f.ks->UpdateCoinTypeAddressPwd("TRX", 1, "pw", "x").Code,
            config::ERROR_code_addr_not_found);
  EXPECT_EQ(f.ks->UpdateCoinTypeAddressPwd("TRX", 0, "bad", "x").Code,
            config::ERROR_code_coinAddr_password_fail);
  // A record made here shares the seed password and has none of its own to change.
  EXPECT_EQ(f.ks->UpdateCoinTypeAddressPwd("TRX", 0, "pw", "x").Code,
            utils::ERROR_CODE_system_error_self);

  ASSERT_TRUE(f.ks->UpdateCoinTypeAddressNickname("TRX", 0, "pw", "tron").CheckSuccess());
  EXPECT_EQ(f.ks->AddrsOther[0]->Nickname, "tron");
  // The base count dates from before all the refusals above, so exactly one more save also shows
  // that none of them wrote.
  EXPECT_EQ(f.store->saves(), saves + 1);
  EXPECT_EQ(ParseKeystore(f.store->bytes()).first->AddrsOther[0]->Nickname, "tron");

  // A failed save gives its code, and the record stays in memory.
  f.store->fail_ = true;
  auto [r, serr] = f.ks->CreateAddressCoinType("", "pw", "pw", "FIL", 0);
  EXPECT_EQ(serr.Code, utils::ERROR_CODE_system_error_self);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(f.ks->AddrsOther.size(), 2u);
  // The map key is the coin name, an underscore and the index.
  EXPECT_TRUE(f.ks->addrOtherMap.contains("FIL_0"));
}

// The record's keys under a password of its own with its check value, as an older stored wallet
// holds them.
void GiveOwnPassword(Keystore& ks, CoinAddressInfo& r, std::string_view pw) {
  auto [puk, prk, err] = r.DecryptPrkPuk("pw");
  // In a helper this assertion leaves only the helper, and the calling test runs on.
  ASSERT_TRUE(err.CheckSuccess());
  // One iteration gives the encryption key and the full Rounds give the check value below. Both
  // use the keystore's salt, and the record opens only if key and check value come from the same
  // password.
  auto key = *Hash32(pw, ks.Salt, 1);
  r.CryptedPuk = EncryptCBC(puk, key, ks.Salt).first;
  r.CryptedPrk = EncryptCBC(prk.view(), key, ks.Salt).first;
  r.CheckHash = *Hash32(pw, ks.Salt, ks.Rounds);
  // Emptied so that no quick check value kept from the former password can decide a later check.
  r.CheckHashTemp.Set({});
}

// Runs the same password change on a lone keystore and on one inside a wallet, because Save writes
// to the keystore's own store in the first case and goes through the wallet in the second.
TEST(KeystoreOtherTest, PasswordOfARecordWithItsOwnCheckValue) {
  Fixture lone;
  auto walletStore = std::make_shared<MemStore>();
  Wallet wallet("", "IM", walletStore);
  wallet.CheckHashClock = testing::SlowClock();
  ASSERT_TRUE(wallet.ImportMnemonic(kWords, "", "pw", "pw", "pw", "pw").second.CheckSuccess());
  struct Case {
    std::shared_ptr<Keystore> ks;
    std::shared_ptr<MemStore> store;
    // Also selects the parser at the end, since the wallet's store holds a wallet record and the
    // lone one a keystore record.
    bool inWallet;
  } cases[] = {{lone.ks, lone.store, false}, {wallet.GetKeystore(0).first, walletStore, true}};
  for (const Case& c : cases) {
    ASSERT_NE(c.ks, nullptr);
    ASSERT_TRUE(c.ks->CreateAddressCoinType("", "pw", "pw", "XRP", 0).second.CheckSuccess());
    // Taken before the record is encrypted anew, to compare with the keys exported after the
    // change.
    auto [puk, prk, err] = c.ks->AddrsOther[0]->DecryptPrkPuk("pw");
    GiveOwnPassword(*c.ks, *c.ks->AddrsOther[0], "own");
    EXPECT_EQ(c.ks->GetWallet() != nullptr, c.inWallet);

    const int saves = c.store->saves();
    // The seed password no longer opens this record, as its own check value now decides.
    EXPECT_EQ(c.ks->UpdateCoinTypeAddressPwd("XRP", 0, "pw", "new").Code,
              config::ERROR_code_coinAddr_password_fail);
    ASSERT_TRUE(c.ks->UpdateCoinTypeAddressPwd("XRP", 0, "own", "new").CheckSuccess());
    EXPECT_EQ(c.store->saves(), saves + 1);
    auto [a, p, k, kerr] = c.ks->GetAddressKeyCoinType("new", "XRP", 0);
    ASSERT_TRUE(kerr.CheckSuccess());
    EXPECT_EQ(p, "0x" + testing::Hex(puk));
    EXPECT_EQ(k, "0x" + testing::Hex(prk.view()));
    // Classic XRP Ledger addresses begin with "r".
    EXPECT_TRUE(a.starts_with("r"));
    std::shared_ptr<Keystore> loaded;
    if (c.inWallet) {
      auto [w, werr] = ParseWallet(c.store->bytes());
      ASSERT_TRUE(w);
      loaded = w->GetKeystore(0).first;
    } else {
      loaded = ParseKeystore(c.store->bytes()).first;
    }
    ASSERT_NE(loaded, nullptr);
    // Opening the parsed copy shows that the new check value and the newly encrypted keys were
    // both saved.
    EXPECT_TRUE(std::get<3>(loaded->GetAddressKeyCoinType("new", "XRP", 0)).CheckSuccess());
  }
}

// The keystore's language and the process-wide word list are made to differ, and creating a Solana
// address must still succeed.
TEST(KeystoreOtherTest, SolanaWordsOfTheKeystoresLanguage) {
  testing::InitOnce();
  auto ks = newKeystore("IM");
  auto store = std::make_shared<MemStore>();
  ks->store = store;
  ks->CheckHashClock = testing::SlowClock();
  ks->SetLang("cn");
  ASSERT_TRUE(ks->CreateRand("n", "pw", "pw", "net", "dh", 1).CheckSuccess());
  // Another keystore's choice leaves the process's list at English.
  bip39::SetWordList(bip39::wordlists::English());
  auto [r, err] = ks->CreateAddressCoinType("", "pw", "pw", "SOL", 0);
  ASSERT_TRUE(err.CheckSuccess()) << err.String();
  // A Solana address is the 32-byte Ed25519 public key itself.
  EXPECT_EQ(r->Addr->Bytes().size(), 32u);
}

}  // namespace keystore_other_test
}  // namespace keystore::v2
