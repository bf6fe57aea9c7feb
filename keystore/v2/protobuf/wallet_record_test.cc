// The wallet record: its bytes, the file store, and loading what the formulas of the stored form
// make.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "keystore/bip39/bip39.h"
#include "keystore/bip39/wordlists/wordlists.h"
#include "keystore/v2/aes.h"
#include "keystore/v2/coin_address/address_coin.h"
#include "keystore/v2/coin_address/registry.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/file_store.h"
#include "keystore/v2/hkdf_chain.h"
#include "keystore/v2/protobuf/wallet.rec.h"
#include "keystore/v2/test_util.h"
#include "keystore/v2/wallet.h"
#include "platform/crypto/bip32.h"
#include "platform/crypto/ed25519.h"

namespace keystore::v2 {
namespace {

using testing::Hex;
using testing::MemStore;

// Each call also deletes what is there, so a test starts with nothing, and the process id keeps
// runs side by side apart.
std::string TempDir(std::string_view name) {
  std::string d = ::testing::TempDir() + std::string(name) + "_" + std::to_string(getpid());
  std::filesystem::remove_all(d);
  return d;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(WalletRecordTest, EmptyWallet) {
  testing::InitOnce();
  auto store = std::make_shared<MemStore>();
  Wallet w("", "", store);
  // Two empty messages are written even for an empty wallet: 2a is field 5 with wire type 2 (5 * 8
  // + 2 = 42) and 32 is field 6 (6 * 8 + 2 = 50), each followed by length 0.
  EXPECT_EQ(Hex(*w.Proto()), "2a003200");
  ASSERT_TRUE(w.Load().CheckSuccess());
  EXPECT_TRUE(w.List().empty());
  EXPECT_EQ(w.GetAddrPre(), "");
  EXPECT_EQ(w.GetUseKeystoreIndex(), 0);
  EXPECT_TRUE(w.GetPrks()->PrkList.empty());
  // Field 1 announces 5 bytes and only 2 follow, so decoding runs off the end; the decoder's text
  // is kept under the wallet's own code.
  store->set("\x0a\x05zz");
  auto err = w.Load();
  EXPECT_EQ(err.Code, config::ERROR_code_wallet_file_not_exist);
  EXPECT_EQ(err.Msg, "unexpected EOF");
}

TEST(WalletRecordTest, FullWalletThroughTheFileStore) {
  testing::InitOnce();
  const std::string dir = TempDir("wallet_file") + "/conf/deep";
  auto store = std::make_shared<FileStore>(dir + "/wallet.bin");
  EXPECT_EQ(store->Load(), (std::pair<std::string, utils::ERROR>{"", {}}));
  Wallet w(dir + "/wallet.bin", "IM", store);
  w.CheckHashClock = testing::SlowClock();
  ASSERT_TRUE(w.AddKeystoreRand("pw").second.CheckSuccess());
  EXPECT_EQ(Mode(dir), 0700u);
  ASSERT_TRUE(w.NewAddKeystore("second", "p2", "p2", "n2", "d2", 2).second.CheckSuccess());
  auto ks = w.GetKeystore(1).first;
  {
    // The entry is put straight into the keystore under its lock; nothing is saved here, so it
    // reaches the file with the operations that follow.
    std::unique_lock l(ks->lock);
    auto other = std::make_shared<CoinAddressInfo>(*ks->Addrs[0]);
    other->CoinName = "ETH";
    other->Index = 7;
    other->Addr = nullptr;
    ks->AddrsOther.push_back(other);
  }
  ASSERT_TRUE(ks->CreateNetAddr("p2", "n3").second.CheckSuccess());
  ASSERT_TRUE(w.Use(1, "p2").second.CheckSuccess());
  {
    auto pca = w.GetPrkCoinAddrs();
    std::unique_lock l(pca->lock);
    pca->Salt = std::string(16, 's');
    pca->Rounds = 5;
    pca->Version = 9;
    auto e = std::make_shared<CoinAddressInfo>(*ks->Addrs[1]);
    e->keystore = pca->detached.get();
    pca->Addrs.push_back(e);
    pca->publishLocked();
  }
  // The clock is used when the first import tunes its round count, so it has to be set before that
  // call.
  w.GetPrks()->CheckHashClock = testing::SlowClock();
  // 64 hex digits of 1 are 32 bytes of 0x11, which is what DecryptPrkKey has to return after the
  // reload; as the first key it gets index 0.
  ASSERT_TRUE(
      w.GetPrks()->ImportPrk("0x" + std::string(64, '1'), "YUX", "kp", "k").second.CheckSuccess());

  const std::string path = dir + "/wallet.bin";
  EXPECT_EQ(Mode(path), 0600u);
  auto [bytes, lerr] = store->Load();
  ASSERT_TRUE(lerr.CheckSuccess());
  EXPECT_EQ(bytes, *w.Proto());

  Wallet back(path, "", std::make_shared<FileStore>(path));
  ASSERT_TRUE(back.Load().CheckSuccess());
  EXPECT_EQ(*back.Proto(), bytes);
  EXPECT_EQ(back.GetAddrPre(), "IM");
  EXPECT_EQ(back.GetUseKeystoreIndex(), 1);
  auto ks2 = back.GetKeystore(1).first;
  ASSERT_TRUE(ks2);
  EXPECT_EQ(ks2->GetWallet(), &back);
  EXPECT_EQ(ks2->Version, 2u);
  EXPECT_EQ(ks2->NetAddrs.size(), 2u);
  EXPECT_EQ(ks2->addrMap.size(), 2u);
  EXPECT_EQ(ks2->FindCoinAddr(*ks->Addrs[1]->Addr), ks2->Addrs[1]);
  EXPECT_EQ(ks2->addrOtherMap.count("ETH_7"), 1u);
  EXPECT_EQ(ks2->Addrs[0]->keystore, ks2.get());
  EXPECT_EQ(ks2->ExportMnemonic("p2").first, ks->ExportMnemonic("p2").first);
  EXPECT_EQ(back.GetPrkCoinAddrs()->Version, 9u);
  EXPECT_EQ(back.GetPrkCoinAddrs()->addrMap.count("YUX_1"), 1u);
  EXPECT_EQ(back.GetPrks()->DecryptPrkKey(0, "kp").first, std::string(32, '\x11'));

  // The field numbers as a generic decoder sees them.
  std::string cmd = "protoc --decode_raw < " + path;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(p);
  std::string raw;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p.get())) raw.append(buf, n);
  // The raw decoder indents by two spaces a level, so the leading spaces ask for a field at least
  // that deep: two for one inside a top-level message, four for one a level further down.
  for (const char* want : {"1: \"IM\"", "2 {", "3: 1", "4: 1", "5 {", "6 {", "  8 {", "  9 {",
                           "  10 {", "  11 {", "  12: 2", "    12: ", "    13: ", "  4 {"})
    EXPECT_NE(raw.find(want), std::string::npos) << want << "\n" << raw.substr(0, 400);
  // TempDir has already removed the tree when it returns the path, so the outer call finds nothing
  // left, which is not an error.
  std::filesystem::remove_all(TempDir("wallet_file"));
}

// The check value and seed are filler, so these records serve for loading and not for opening;
// what matters is the length of the one and the presence of the other.
protobuf::Keystore KeystoreRecord(uint64_t index, size_t checkLen, bool seed) {
  protobuf::Keystore k;
  k.KeystoreIndex = index;
  k.Nickname = "k" + std::to_string(index);
  k.CheckHash = std::string(checkLen, 'c');
  if (seed) k.CryptedSeed = std::string(32, 's');
  return k;
}

TEST(WalletRecordTest, LoadingCases) {
  testing::InitOnce();
  struct {
    size_t check;
    bool seed;
    uint64_t code;
  } intact[] = {{64, false, 0}, {32, false, 40007}, {32, true, 0}, {0, true, 40007}};
  // A 32-byte check value needs a seed beside it, while a 64-byte one loads without; an empty
  // check value is refused as damaged even though a seed is there.
  for (const auto& c : intact) {
    protobuf::Wallet rec;
    rec.Keystore.push_back(KeystoreRecord(0, c.check, c.seed));
    auto store = std::make_shared<MemStore>();
    store->set(*rec.Marshal());
    Wallet w("", "", store);
    EXPECT_EQ(w.Load().Code, c.code) << c.check << c.seed;
    // A damaged keystore is still listed, although Load reports an error.
    EXPECT_EQ(w.List().size(), 1u);
  }

  // Two keystores under one index: both listed, the later one found.
  protobuf::Wallet dup;
  dup.Keystore.push_back(KeystoreRecord(3, 64, false));
  dup.Keystore.push_back(KeystoreRecord(3, 64, false));
  dup.Keystore[1].Nickname = "later";
  auto [w, err] = ParseWallet(*dup.Marshal());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->List().size(), 2u);
  EXPECT_EQ(w->GetKeystore(3).first->Nickname, "later");

  // Fields the schema lacks survive decoding, not a save of the objects.
  std::string withUnknown = *dup.Marshal() + std::string("\xf8\x01\x05", 3);
  protobuf::Wallet decoded;
  ASSERT_TRUE(decoded.Unmarshal(withUnknown).ok());
  // The bytes f8 01 are the varint 248 (0x78 + 128), that is field 31 with wire type 0, and 05 is
  // its value. Decoding keeps them and encoding puts them back at the end.
  EXPECT_EQ(*decoded.Marshal(), withUnknown);
  auto store = std::make_shared<MemStore>();
  store->set(withUnknown);
  Wallet loaded("", "", store);
  ASSERT_TRUE(loaded.Load().CheckSuccess());
  ASSERT_TRUE(loaded.Save().CheckSuccess());
  EXPECT_EQ(store->bytes().find(std::string("\xf8\x01\x05", 3)), std::string::npos);
  // Three bytes go with the unknown field, and four come with the two empty messages, 2a 00 and 32
  // 00.
  EXPECT_EQ(store->bytes().size(), withUnknown.size() - 3 + 4);  // now with fields 5 and 6
}

TEST(WalletRecordTest, LoneKeystore) {
  testing::InitOnce();
  protobuf::Keystore rec = KeystoreRecord(4, 64, false);
  rec.AddrPre = "IM";
  rec.Version = 1;
  protobuf::CoinAddress own;
  own.CoinName = "YUX";
  own.Addr = std::string("IM\x01\x02", 4);
  rec.CoinAddr.push_back(own);
  protobuf::CoinAddress other;
  other.CoinName = "ETH";
  other.Index = 2;
  rec.CoinAddrOther.push_back(other);
  auto store = std::make_shared<MemStore>();
  store->set(*rec.Marshal());

  auto ks = newKeystore("");
  ks->store = store;
  // Values that Load has to replace: the record says version 1, and the stale map entry must go
  // instead of being merged.
  ks->Version = 2;
  ks->addrMap["stale"] = nullptr;
  ASSERT_TRUE(ks->Load().CheckSuccess());
  EXPECT_EQ(ks->Version, 1u);
  EXPECT_EQ(ks->GetAddrPre(), "IM");
  EXPECT_EQ(ks->addrMap.count("stale"), 0u);
  // Own-coin entries are keyed by the raw address bytes, others by coin name and index.
  EXPECT_EQ(ks->addrMap.count(std::string("IM\x01\x02", 4)), 1u);
  EXPECT_EQ(ks->addrOtherMap.count("ETH_2"), 1u);
  EXPECT_EQ(ks->AddrsOther[0]->keystore, ks.get());
  EXPECT_EQ(ks->CreateCoinAddr("", "x", "x").second.Code, config::ERROR_code_version_old);
  // A lone tag byte, field 1 as a varint with no value after it. Here the failure has code 2,
  // unlike a wallet's load.
  store->set("\x08");
  EXPECT_EQ(ks->Load(), (utils::ERROR{2, "unexpected EOF"}));
}

// A wallet written by the formulas of the stored form alone, loaded and opened; then the reset.
TEST(WalletRecordTest, StoredFormFromItsFormulas) {
  testing::InitOnce();
  const std::string pw = "seed pw", net = "net pw";
  // The 16-byte salt also serves as the IV in enc, and 16 bytes of entropy make 12 words (128 bits
  // and 4 of checksum, 11 bits a word).
  const std::string salt = "0123456789abcdef", entropy(16, '\x42');
  const uint64_t rounds = 1234;
  // One round gives the encryption key; the check values below use 1234, so a stored check value
  // is not itself the key.
  auto key = [&](std::string_view p) { return *Hash32(p, salt, 1); };
  auto enc = [&](std::string_view v, std::string_view p) {
    return EncryptCBC(v, key(p), salt).first;
  };
  protobuf::Keystore k;
  k.KeystoreIndex = 0;
  k.AddrPre = "IM";
  k.Salt = salt;
  k.Rounds = rounds;
  k.CheckHash = *Hash32(pw, salt, rounds);
  // What is stored here is the entropy, not the 64-byte seed made from the words, so that the
  // words can be rebuilt from it.
  k.CryptedSeed = enc(entropy, pw);
  k.Version = 2;
  // The first own-coin key, m/44'/<own coin>'/0'/0/0 of the words, and the network key, the first
  // block of the seed's key chain, each an Ed25519 seed.
  auto words = bip39::NewMnemonic(entropy, *bip39::wordlists::English());
  auto node = platform::crypto::Bip32Master(
      bip39::NewSeedWithErrorChecking(words->view(), "", *bip39::wordlists::English())->view());
  // Adding 0x80000000 marks a hardened step; the coin type is passed as it is, so it has to carry
  // the mark itself to give the path above.
  for (uint32_t i :
       {0x80000000u + 44, coin_address::GetCoinTypeCustom().first, 0x80000000u, 0u, 0u})
    node = platform::crypto::Bip32Child(*node, i);
  auto text = [](std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); };
  const auto ownKeys = platform::crypto::Ed25519FromSeed(node->key);
  const std::string ownPuk = text(ownKeys.publicKey), ownPrk = text(ownKeys.privateKey);
  const auto netKeys = platform::crypto::Ed25519FromSeed(
      std::span<const uint8_t, 32>(ChainKeyOf(entropy, 1)->bytes()));
  const std::string netPuk = text(netKeys.publicKey), netPrk = text(netKeys.privateKey);

  protobuf::CoinAddress own;
  own.CoinName = "YUX";
  own.Addr = text(coin_address::BuildAddr_old("IM", ownKeys.publicKey).Bytes());
  own.CryptedPuk = enc(ownPuk, pw);
  own.CryptedPrk = enc(ownPrk, pw);
  k.CoinAddr.push_back(own);
  protobuf::CoinAddress netRec;
  // The network key pair is under its own password, net, with its own check value, so it still
  // opens with net after the reset below.
  netRec.CryptedPuk = enc(netPuk, net);
  netRec.CryptedPrk = enc(netPrk, net);
  netRec.CheckHash = *Hash32(net, salt, rounds);
  // The network password is itself encrypted, under the hex text of the network private key, so
  // the holder of that key can get the password back through GetPwdByPrk.
  const std::string escrowText = Hex(netPrk);
  netRec.PrkEncryptPwd = enc(net, escrowText);
  netRec.PrkEncryptPwdCheckHash = *Hash32(escrowText, salt, rounds);
  k.NetAddr.push_back(netRec);
  protobuf::Wallet rec;
  rec.AddrPre = "IM";
  rec.Keystore.push_back(k);
  // Left empty but present: the wallet's own encoding writes this message even when empty, so
  // without it the byte comparison after Load would fail.
  rec.PrkCoinAddrs.emplace();
  auto& prks = rec.Prks.emplace();
  prks.Salt = salt;
  prks.Rounds = rounds;
  prks.CheckHash = *Hash32(pw, salt, rounds);
  protobuf::PrkInfo info;
  // At 8 bytes this is not subject to the Ed25519 form required of 64-byte keys and comes back as
  // it is.
  info.CryptedPrk = enc("imported", pw);
  prks.PrkList.push_back(info);
  auto store = std::make_shared<MemStore>();
  store->set(*rec.Marshal());

  Wallet w("", "", store);
  ASSERT_TRUE(w.Load().CheckSuccess());
  EXPECT_EQ(*w.Proto(), store->bytes());
  auto ks = w.GetKeystore(0).first;
  EXPECT_EQ(*words, ks->ExportMnemonic(pw).first);
  auto [puk, prk, e1] = ks->Decrypt(pw, *ks->Addrs[0]);
  EXPECT_EQ(puk + prk, ownPuk + ownPrk);
  auto [npuk, nprk, e2] = ks->GetNetAddrKeyPair(net);
  EXPECT_EQ(nprk, netPrk);
  EXPECT_EQ(ks->GetPwdByPrk(nprk).first, net);
  EXPECT_EQ(w.GetPrks()->DecryptPrkKey(0, pw).first, "imported");

  const std::string before = store->bytes();
  EXPECT_EQ(w.ResetWalletPassword("wrong", "new").Code, config::ERROR_code_seed_password_fail);
  EXPECT_EQ(store->bytes(), before);
  ASSERT_TRUE(w.ResetWalletPassword(pw, "new").CheckSuccess());
  // A new wallet is loaded from the store, so the checks below see what was saved and not a check
  // value cached by w.
  Wallet again("", "", store);
  ASSERT_TRUE(again.Load().CheckSuccess());
  auto ks2 = again.GetKeystore(0).first;
  EXPECT_EQ(*words, ks2->ExportMnemonic("new").first);
  EXPECT_EQ(ks2->ExportMnemonic(pw).second.Code, config::ERROR_code_seed_password_fail);
  EXPECT_EQ(std::get<0>(ks2->Decrypt("new", *ks2->Addrs[0])), ownPuk);
  EXPECT_EQ(std::get<2>(ks2->Decrypt(pw, *ks2->Addrs[0])).Code, config::ERROR_code_password_fail);
  EXPECT_EQ(again.GetPrks()->DecryptPrkKey(0, "new").first, "imported");
  EXPECT_EQ(again.GetPrks()->DecryptPrkKey(0, pw).second.Code, config::ERROR_code_password_fail);
  EXPECT_EQ(std::get<1>(ks2->GetNetAddrKeyPair(net)), netPrk);
}

}  // namespace
}  // namespace keystore::v2
