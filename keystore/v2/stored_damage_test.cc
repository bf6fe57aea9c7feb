// Stored values that are not what the key store wrote: a wallet of today opens and is rewritten
// as it was, every flipped bit of a ciphertext is refused instead of opening to another value, and
// round counts no check could finish are refused before any hashing.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "keystore/bip39/bip39.h"
#include "keystore/bip39/wordlists/wordlists.h"
#include "keystore/v2/aes.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/config/config.h"
#include "keystore/v2/test_util.h"
#include "keystore/v2/wallet.h"
#include "platform/testenv/testenv.h"

namespace keystore::v2 {
namespace stored_damage_test {

using testing::Hex;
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

// testdata/wallet.bin, written by the key store before its opened values were checked: three
// keystores (24 words with two own-coin addresses and an Ethereum, Bitcoin, Solana and TRON
// address; 12 words; 24 words without own-coin addresses) and two imported keys (an own-coin one
// and an Ethereum one, password "kp"). testdata/wallet_opened.txt holds what each value opened
// to then, hex-encoded.
std::string Fixture(const std::string& name) {
  std::ifstream in(platform::testenv::SourcePath("keystore/v2/testdata/" + name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Passwords {
  std::string seed, net, dh;
};
const Passwords kPasswords[] = {{"pw", "net", "dh"}, {"pw12", "pw12", "pw12"}, {"pw", "net", "dh"}};

// Every value of the wallet opened, as testdata/wallet_opened.txt lists them.
std::string Opened(Wallet& w) {
  std::ostringstream out;
  auto line = [&](const std::string& name, std::string_view v) {
    out << name << " " << Hex(v) << "\n";
  };
  for (int i = 0; i < 3; ++i) {
    auto ks = w.GetKeystore(i).first;
    const Passwords& p = kPasswords[i];
    const std::string k = "ks" + std::to_string(i);
    line(k + ".words", ks->ExportMnemonic(p.seed).first);
    for (uint32_t j = 0; j < ks->Addrs.size(); ++j) {
      auto [a, pub, prk, e] = ks->GetCoinAddrKeyByIndex(p.seed, j);
      line(k + ".own" + std::to_string(j), a + " " + pub + " " + prk);
    }
    for (const RecordRef& r : ks->AddrsOther) {
      auto [a, pub, prk, e] = ks->GetAddressKeyCoinType(p.seed, r->CoinName, r->Index);
      line(k + "." + r->CoinName, a + " " + pub + " " + prk);
    }
    auto [npub, nprk, ne] = ks->GetNetAddrKeyPair(p.net);
    line(k + ".net", npub + nprk);
    auto [dh, de] = ks->GetDhAddrKeyPair(p.dh);
    line(k + ".dh", std::string(dh.PublicKey.begin(), dh.PublicKey.end()) +
                        std::string(dh.PrivateKey.begin(), dh.PrivateKey.end()));
  }
  for (uint32_t j = 0; j < 2; ++j)
    line("prk" + std::to_string(j), w.GetPrks()->DecryptPrkKey(j, "kp").first);
  return out.str();
}

TEST(StoredDamageTest, AWalletOfTodayOpensAsItDidAndIsRewrittenByteForByte) {
  testing::InitOnce();
  const std::string stored = Fixture("wallet.bin");
  ASSERT_FALSE(stored.empty());
  auto store = std::make_shared<MemStore>();
  store->set(stored);
  Wallet w("", "", store);
  w.CheckHashClock = testing::SlowClock();
  ASSERT_EQ(w.Load().Code, 0u);
  EXPECT_EQ(*w.Proto(), stored);
  EXPECT_EQ(Opened(w), Fixture("wallet_opened.txt"));

  // Every record made again, in its place, is the one stored: the same bytes as before.
  auto ks = w.GetKeystore(0).first;
  ks->addrMap.erase(BytesKey(ks->Addrs[1]->Addr->Bytes()));
  ks->Addrs.pop_back();
  ASSERT_EQ(ks->CreateCoinAddr("", "pw", "pw").second.Code, 0u);
  std::vector<std::pair<std::string, uint32_t>> others;
  for (const RecordRef& r : ks->AddrsOther) others.emplace_back(r->CoinName, r->Index);
  ks->AddrsOther.clear();
  ks->addrOtherMap.clear();
  for (const auto& [coin, index] : others)
    ASSERT_EQ(ks->CreateAddressCoinType("", "pw", "pw", coin, index).second.Code, 0u) << coin;
  ks->NetAddrs.clear();
  ASSERT_EQ(ks->CreateNetAddr("pw", "net").second.Code, 0u);
  ks->DHAddrs.clear();
  ASSERT_EQ(ks->CreateDHKey("pw", "dh").second.Code, 0u);
  auto prks = w.GetPrks();
  const std::string eth = std::get<2>(ks->GetAddressKeyCoinType("pw", "ETH", 0));
  ASSERT_EQ(prks->DelPrkKey(1, "kp").Code, 0u);
  ASSERT_EQ(prks->ImportPrk(eth, "ETH", "kp", "eth"), (std::pair<uint32_t, utils::ERROR>{1, {}}));
  EXPECT_EQ(store->bytes(), stored);
}

// A bit flipped in a stored ciphertext: its value opens to nothing, with the code of a damaged
// file, at every position.
struct Damage {
  std::string what;
  // The ciphertext in a loaded wallet.
  std::function<std::string&(Wallet&)> field;
  // Opens it: the value (empty when refused) and the code.
  std::function<std::pair<std::string, uint64_t>(Wallet&)> open;
};

std::shared_ptr<Keystore> Ks(Wallet& w, int i) { return w.GetKeystore(i).first; }

std::pair<std::string, uint64_t> Words(Wallet& w, int i) {
  auto [words, err] = Ks(w, i)->ExportMnemonic(kPasswords[i].seed);
  return {words, err.Code};
}

std::pair<std::string, uint64_t> OtherKey(Wallet& w, const std::string& coin) {
  auto [a, pub, prk, err] = Ks(w, 0)->GetAddressKeyCoinType("pw", coin, 0);
  return {a + pub + prk, err.Code};
}

std::string& OtherPrk(Wallet& w, const std::string& coin) {
  return Ks(w, 0)->addrOtherMap.at(coin + "_0")->CryptedPrk;
}

const Damage kDamages[] = {
    {"24-word seed", [](Wallet& w) -> std::string& { return Ks(w, 0)->CryptedSeed; },
     [](Wallet& w) { return Words(w, 0); }},
    {"12-word seed", [](Wallet& w) -> std::string& { return Ks(w, 1)->CryptedSeed; },
     [](Wallet& w) { return Words(w, 1); }},
    {"seed of a keystore without own-coin addresses",
     [](Wallet& w) -> std::string& { return Ks(w, 2)->CryptedSeed; },
     [](Wallet& w) { return Words(w, 2); }},
    {"seed with no network record beside it",
     [](Wallet& w) -> std::string& {
       Ks(w, 0)->NetAddrs.clear();
       return Ks(w, 0)->CryptedSeed;
     },
     [](Wallet& w) { return Words(w, 0); }},
    {"seed, when deriving", [](Wallet& w) -> std::string& { return Ks(w, 0)->CryptedSeed; },
     [](Wallet& w) {
       auto [addr, err] = Ks(w, 0)->CreateCoinAddr("", "pw", "pw");
       return std::pair{std::string(addr.begin(), addr.end()), err.Code};
     }},
    {"own-coin private key",
     [](Wallet& w) -> std::string& { return Ks(w, 0)->Addrs[0]->CryptedPrk; },
     [](Wallet& w) {
       auto [a, pub, prk, err] = Ks(w, 0)->GetCoinAddrKeyByIndex("pw", 0);
       return std::pair{a + pub + prk, err.Code};
     }},
    {"own-coin public key",
     [](Wallet& w) -> std::string& { return Ks(w, 0)->Addrs[0]->CryptedPuk; },
     [](Wallet& w) {
       auto [pub, prk, err] = Ks(w, 0)->Decrypt("pw", *Ks(w, 0)->Addrs[0]);
       return std::pair{pub + prk, err.Code};
     }},
    {"Ethereum private key", [](Wallet& w) -> std::string& { return OtherPrk(w, "ETH"); },
     [](Wallet& w) { return OtherKey(w, "ETH"); }},
    {"Bitcoin private key", [](Wallet& w) -> std::string& { return OtherPrk(w, "BTC"); },
     [](Wallet& w) { return OtherKey(w, "BTC"); }},
    {"Solana private key", [](Wallet& w) -> std::string& { return OtherPrk(w, "SOL"); },
     [](Wallet& w) { return OtherKey(w, "SOL"); }},
    {"network private key",
     [](Wallet& w) -> std::string& { return Ks(w, 0)->NetAddrs[0]->CryptedPrk; },
     [](Wallet& w) {
       auto [pub, prk, err] = Ks(w, 0)->GetNetAddrKeyPair("net");
       return std::pair{pub + prk, err.Code};
     }},
    {"network password escrow",
     [](Wallet& w) -> std::string& { return Ks(w, 0)->NetAddrs[0]->PrkEncryptPwd; },
     [](Wallet& w) {
       const std::string prk = std::get<1>(Ks(w, 0)->GetNetAddrKeyPair("net"));
       auto [pwd, err] = Ks(w, 0)->GetPwdByPrk(prk);
       return std::pair{pwd, err.Code};
     }},
    {"key-agreement private key",
     [](Wallet& w) -> std::string& { return Ks(w, 0)->DHAddrs[0]->CryptedPrk; },
     [](Wallet& w) {
       auto [kp, err] = Ks(w, 0)->GetDhAddrKeyPair("dh");
       return std::pair{kp == KeyPair{} ? std::string() : "a key pair", err.Code};
     }},
    {"imported own-coin key",
     [](Wallet& w) -> std::string& { return w.GetPrks()->PrkList[0]->CryptedPrk; },
     [](Wallet& w) {
       auto [prk, err] = w.GetPrks()->DecryptPrkKey(0, "kp");
       return std::pair{prk, err.Code};
     }},
};

TEST(StoredDamageTest, EveryFlippedBitIsRefused) {
  testing::InitOnce();
  const std::string stored = Fixture("wallet.bin");
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.what);
    auto store = std::make_shared<MemStore>();
    store->set(stored);
    Wallet w("", "", store);
    w.CheckHashClock = testing::SlowClock();
    ASSERT_EQ(w.Load().Code, 0u);
    std::string& field = d.field(w);
    const std::string intact = field;
    ASSERT_EQ(d.open(w).second, 0u);
    int refused = 0;
    for (size_t bit = 0; bit < intact.size() * 8; ++bit) {
      field[bit / 8] = static_cast<char>(intact[bit / 8] ^ (1 << bit % 8));
      auto [value, code] = d.open(w);
      refused += code == kDamaged && value.empty();
      EXPECT_EQ(code, kDamaged) << "bit " << bit;
      EXPECT_TRUE(value.empty()) << "bit " << bit;
      field = intact;
    }
    EXPECT_EQ(refused, static_cast<int>(intact.size() * 8));
    // The intact value opens again, as before.
    EXPECT_EQ(d.open(w).second, 0u);
  }

  // The same from a damaged file: it loads, for its lengths are whole, and its value is refused.
  protobuf::Wallet rec;
  ASSERT_TRUE(rec.Unmarshal(stored).ok());
  rec.Keystore[0].CryptedSeed->at(3) ^= 0x10;
  rec.Keystore[0].CoinAddr[0].CryptedPrk->at(3) ^= 0x10;
  auto store = std::make_shared<MemStore>();
  store->set(*rec.Marshal());
  Wallet w("", "", store);
  ASSERT_EQ(w.Load().Code, 0u);
  EXPECT_EQ(Words(w, 0), (std::pair<std::string, uint64_t>{"", kDamaged}));
  EXPECT_EQ(Ks(w, 0)->CreateCoinAddr("", "pw", "pw").second.Code, kDamaged);
  EXPECT_EQ(std::get<3>(Ks(w, 0)->GetCoinAddrKeyByIndex("pw", 0)).Code, kDamaged);
  EXPECT_EQ(Ks(w, 0)->UpdateSeedPwd("pw", "new").Code, kDamaged);
  EXPECT_EQ(w.ResetWalletPassword("pw", "new").Code, kDamaged);
  EXPECT_EQ(store->bytes(), *rec.Marshal());
}

// Keys that are whole are not refused: those of every coin, read back from their stored form, and
// a seed checked against an address made from words of another language than the one it is read
// in.
TEST(StoredDamageTest, WholeKeysOfEveryKindOpen) {
  testing::InitOnce();
  auto ks = newKeystore("IM");
  ks->store = std::make_shared<MemStore>();
  ks->CheckHashClock = testing::SlowClock();
  ks->SetLang("cn");
  ASSERT_EQ(ks->CreateRand("", "pw", "pw", "net", "dh", 1).Code, 0u);
  const char* coins[] = {"AVAX",
                         "BCH",
                         "BNB",
                         "BTC",
                         "BTC_NativeSegWit",
                         "BTC_NestedSegWit",
                         "BTC_Taproot",
                         "DOGE",
                         "ETC",
                         "ETH",
                         "FIL",
                         "LTC",
                         "LTC_NestedSegWit",
                         "MATIC",
                         "SOL",
                         "TRX",
                         "XRP"};
  for (const char* coin : coins)
    ASSERT_EQ(ks->CreateAddressCoinType("", "pw", "pw", coin, 0).second.Code, 0u) << coin;
  auto [loaded, err] = ParseKeystore(*ks->Proto());
  ASSERT_TRUE(loaded);
  for (const char* coin : coins) {
    auto before = ks->GetAddressKeyCoinType("pw", coin, 0);
    auto after = loaded->GetAddressKeyCoinType("pw", coin, 0);
    EXPECT_EQ(std::get<3>(after).Code, 0u) << coin;
    EXPECT_EQ(std::get<2>(after), std::get<2>(before)) << coin;
  }
  EXPECT_EQ(std::get<3>(loaded->GetCoinAddrKeyByIndex("pw", 0)).Code, 0u);
  EXPECT_EQ(std::get<2>(loaded->GetNetAddrKeyPair("net")).Code, 0u);
  EXPECT_EQ(loaded->GetDhAddrKeyPair("dh").second.Code, 0u);

  // The seed made its addresses from Chinese words and is read back in English; without its
  // network record only the first own-coin address vouches for it.
  loaded->NetAddrs.clear();
  auto [words, werr] = loaded->ExportMnemonic("pw");
  EXPECT_EQ(werr.Code, 0u);
  EXPECT_TRUE(!words.empty() && words[0] >= 'a' && words[0] <= 'z') << words;
  loaded->CryptedSeed[0] ^= 1;
  EXPECT_EQ(loaded->ExportMnemonic("pw").second.Code, kDamaged);

  // An imported key of 64 bytes that is not a whole Ed25519 key could not be told from a damaged
  // one, so it is not taken.
  Wallet w("", "IM", std::make_shared<MemStore>());
  auto prks = w.GetPrks();
  prks->CheckHashClock = testing::SlowClock();
  EXPECT_EQ(prks->ImportPrk("0x" + std::string(128, 'a'), "YUX", "kp", "").second,
            (utils::ERROR{config::ERROR_code_private_key_error, "私钥不合法"}));
  EXPECT_EQ(prks->ImportPrk(std::get<2>(loaded->GetCoinAddrKeyByIndex("pw", 0)), "YUX", "kp", "")
                .second.Code,
            0u);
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
