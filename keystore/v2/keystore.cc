/*
 * Sets, opens, exports and re-encrypts a keystore's seed. A password first goes through
 * openSeedKeyLocked, which yields the seed's key or a mismatch; openSeedLocked then decrypts with
 * that key and checks the seed against the records. New seeds take another path: seedAndAdopt
 * fills a private keystore from random bytes or words, and adopt moves the result in under the
 * lock, so a failed build changes nothing. Changes made in place are computed first, assigned
 * last, published and then saved. Methods named with Locked expect the caller to hold the lock or
 * to own the keystore alone.
 */
#include "keystore/v2/keystore.h"

#include "keystore/bip39/wordlists/wordlists.h"
#include "keystore/v2/aes.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/config/config.h"
#include "keystore/v2/wallet.h"
#include "platform/crypto/pbkdf2.h"
#include "utils/file.h"
#include "utils/rand.h"

namespace keystore::v2 {

using platform::error::Fail;
using platform::error::Result;

namespace {

// The words-password wrap: key (the first 32 bytes) and IV (the last 16) from one derivation of
// the words password.
Result<secret::Secret> WordsKey(std::string_view wordsPassword) {
  // Neither a salt nor a round count travels with the words, so both are fixed: import must get
  // the same 48 bytes from the password alone.
  auto kiv = platform::crypto::Pbkdf2HmacSha256(wordsPassword, {}, 1, 48);
  if (!kiv) return Fail(kiv.error());
  return secret::Secret::Take(std::move(*kiv));
}

// A padded seed of 16 to 28 bytes wraps to 32 bytes, which is 24 words. 32 is not in the list,
// because it would wrap to 48 bytes, more than a BIP-39 mnemonic carries.
bool EntropyLength(size_t n) { return n == 16 || n == 20 || n == 24 || n == 28; }

}  // namespace

std::shared_ptr<Keystore> newKeystore(std::string_view addrPre) {
  auto ks = std::make_shared<Keystore>();
  ks->addrPre = std::string(addrPre);
  ks->MnemonicLang = bip39::wordlists::English();
  ks->RoundsTemp = 1;
  ks->publishLocked();
  return ks;
}

std::string OtherKey(const CoinAddressInfo& r) {
  return r.CoinName + "_" + std::to_string(r.Index);
}

std::string BytesKey(const AddrBytes& b) { return std::string(b.begin(), b.end()); }

std::string Keystore::GetFilePath() const { return wallet ? wallet->GetFilePath() : filepath; }

std::string Keystore::GetAddrPre() const { return wallet ? wallet->GetAddrPre() : addrPre; }

void Keystore::SetLang(std::string_view lan) {
  // Other values leave the list as it is. The choice decides which words later imports can read
  // and exports write; freshLike hands it to a new seed's keystore.
  std::unique_lock l(lock);
  if (lan == "cn") MnemonicLang = bip39::wordlists::ChineseSimplified();
  if (lan == "en") MnemonicLang = bip39::wordlists::English();
}

bool Keystore::CheckIntact() const {
  std::shared_lock l(lock);
  return intactLocked();
}

bool Keystore::intactLocked() const {
  // Without a seed the check value has to be 64 bytes long, with one 32. A keystore straight from
  // newKeystore has an empty CheckHash and so is not intact.
  return CheckHash.size() == (CryptedSeed.empty() ? 64u : 32u) && Rounds <= config::roundsMax;
}

Result<secret::Secret> Keystore::openSeedKeyLocked(std::string_view password) {
  return OpenWith(password, Salt, Rounds, RoundsTemp, CheckHash, CheckHashTemp);
}

utils::ERROR Keystore::checkSeedLocked(std::string_view password) {
  auto key = openSeedKeyLocked(password);
  if (key) return {};
  // A wrong password and a check that could not be made are told apart: the first has its own
  // code, the second is a system error.
  if (IsMismatch(key.error())) return Code(config::ERROR_code_seed_password_fail);
  return SysErr(key.error());
}

Result<bool> Keystore::CheckSeedPassword(std::string_view password) {
  std::shared_lock l(lock);
  auto key = openSeedKeyLocked(password);
  if (key) return true;
  if (IsMismatch(key.error())) return false;
  return Fail(key.error());
}

std::pair<secret::Secret, utils::ERROR> Keystore::seedOf(std::string_view pwd) {
  auto key = openSeedKeyLocked(pwd);
  if (!key) {
    if (IsMismatch(key.error()))
      return {secret::Secret(), Code(config::ERROR_code_seed_password_fail)};
    return {secret::Secret(), SysErr(key.error())};
  }
  return openSeedLocked(key->view());
}

std::pair<secret::Secret, utils::ERROR> Keystore::openSeedLocked(std::string_view key) {
  auto [seed, err] = DecryptStored(CryptedSeed, key, Salt);
  if (err.CheckFail()) return {secret::Secret(), err};
  const std::string form = Salt + CryptedSeed;
  // The memo is the salt and ciphertext together, set here only after the check has passed. A
  // password change makes new ciphertext, so the next opening checks the seed once more.
  if (!seedChecked_.Holds(form)) {
    if (!seedBelongsLocked(seed.view())) return {secret::Secret(), Damaged()};
    seedChecked_.Set(form);
  }
  return {std::move(seed), utils::ERROR{}};
}

std::pair<secret::Secret, utils::ERROR> Keystore::exportMnemonic(std::string_view pwd) {
  auto [seed, err] = seedOf(pwd);
  if (err.CheckFail()) return {secret::Secret(), err};
  auto words = bip39::NewMnemonic(seed.view(), *MnemonicLang);
  if (!words) return {secret::Secret(), SysErr(words.error())};
  return {std::move(*words), utils::ERROR{}};
}

std::pair<std::string, utils::ERROR> Keystore::ExportMnemonic(std::string_view pwd) {
  std::unique_lock l(lock);
  auto [words, err] = exportMnemonic(pwd);
  return {words.Str(), err};
}

std::pair<std::string, utils::ERROR> Keystore::ExportMnemonicEncry(std::string_view seedPassword,
                                                                   std::string_view wordsPassword) {
  std::unique_lock l(lock);
  auto [seed, err] = seedOf(seedPassword);
  if (err.CheckFail()) return {{}, err};
  // An empty words password gives the same words as ExportMnemonic. Otherwise a 16-byte seed
  // becomes 32 bytes, and 12 words become 24.
  if (!wordsPassword.empty()) {
    auto kiv = WordsKey(wordsPassword);
    if (!kiv) return {{}, SysErr(kiv.error())};
    auto [wrapped, werr] =
        EncryptCBC(seed.view(), kiv->view().substr(0, 32), kiv->view().substr(32, 16));
    if (werr.CheckFail()) return {{}, werr};
    // The wrapped seed is the words' entropy, as secret as the seed.
    seed = secret::Secret::Take(std::move(wrapped));
  }
  auto words = bip39::NewMnemonic(seed.view(), *MnemonicLang);
  if (!words) return {{}, SysErr(words.error())};
  return {words->Str(), {}};
}

utils::ERROR Keystore::UpdateSeedPwd(std::string_view oldpwd, std::string_view newpwd) {
  std::unique_lock l(lock);
  auto oldKey = openSeedKeyLocked(oldpwd);
  if (!oldKey) {
    if (IsMismatch(oldKey.error())) return Code(config::ERROR_code_seed_password_fail);
    return SysErr(oldKey.error());
  }
  // Salt is kept, and serves both the new key and, as IV, the seed and the records moved below.
  auto newKey = Key32(newpwd, Salt);
  if (!newKey) return SysErr(newKey.error());
  auto [seed, e1] = openSeedLocked(oldKey->view());
  if (e1.CheckFail()) return e1;
  auto [newSeed, e2] = EncryptCBC(seed.view(), newKey->view(), Salt);
  if (e2.CheckFail()) return e2;
  // The round counts stay as well: the slow check is not tuned again, and a RoundsTemp of 0 counts
  // as 1.
  auto check = Hash32(newpwd, Salt, Rounds);
  if (!check) return SysErr(check.error());
  auto quick = Key32(newpwd, Salt, RoundsTemp == 0 ? 1 : RoundsTemp);
  if (!quick) return SysErr(quick.error());

  // Records under the seed password move to the new one; a record with a password of its own
  // moves only when that password was the old seed password, otherwise it stays as it is.
  struct Change {
    CoinAddressInfo* r;
    std::string puk, prk;
  };
  std::vector<Change> changes;
  // The results of this loop go into changes, so an error at the tenth record leaves the first
  // nine untouched. Network and key-agreement records are not part of it.
  for (const auto* list : {&Addrs, &AddrsOther}) {
    for (const RecordRef& r : *list) {
      // An empty CheckHash marks a record under the seed password, opened with the old seed key.
      // Going from "a" to "b", such a record moves, one with its own password "a" moves and one
      // with "c" is skipped.
      Result<secret::Secret> key = oldKey->Clone();
      if (!r->CheckHash.empty()) {
        key = r->openKey(oldpwd);
        if (!key && IsMismatch(key.error())) continue;
        if (!key) return SysErr(key.error());
      }
      auto [keys, d1] = r->openKeysWith(key->view());
      if (d1.CheckFail()) return d1;
      auto [ePuk, c1] = EncryptCBC(keys.puk, newKey->view(), Salt);
      if (c1.CheckFail()) return c1;
      auto [ePrk, c2] = EncryptCBC(keys.prk.view(), newKey->view(), Salt);
      if (c2.CheckFail()) return c2;
      changes.push_back({r.get(), std::move(ePuk), std::move(ePrk)});
    }
  }
  // Nothing below returns early until Save, so seed, check values and records change together.
  CryptedSeed = std::move(newSeed);
  CheckHash = std::move(*check);
  CheckHashTemp.Set(std::move(*quick));
  for (Change& c : changes) {
    c.r->CryptedPuk = std::move(c.puk);
    c.r->CryptedPrk = std::move(c.prk);
    // From now on the record is opened with the seed password's key, so its own check values must
    // go; left in place, they would still ask for the old password.
    c.r->CheckHash.clear();
    c.r->CheckHashTemp.Set({});
  }
  publishLocked();
  return Save();
}

utils::ERROR Keystore::UpdateKeystoreNickname(std::string_view nickname, std::string_view pwd) {
  std::unique_lock l(lock);
  if (auto err = checkSeedLocked(pwd); err.CheckFail()) return err;
  Nickname = std::string(nickname);
  publishLocked();
  return Save();
}

std::tuple<std::string, std::string, utils::ERROR> Keystore::Decrypt(std::string_view pwd,
                                                                     CoinAddressInfo& record) {
  std::shared_lock l(lock);
  auto [puk, prk, err] = record.DecryptPrkPuk(pwd);
  return {std::move(puk), prk.Str(), err};
}

// Seeding.

std::unique_ptr<Keystore> Keystore::freshLike() const {
  auto k = std::make_unique<Keystore>();
  // k is private, so only this keystore needs the lock. It is released on return, which leaves the
  // keystore usable during the slow build.
  std::shared_lock l(lock);
  k->wallet = wallet;
  k->filepath = filepath;
  k->addrPre = addrPre;
  k->KeystoreIndex = KeystoreIndex;
  k->MnemonicLang = MnemonicLang;
  k->store = store;
  k->Version = Version;
  k->CheckHashClock = CheckHashClock;
  return k;
}

utils::ERROR Keystore::initBySeed(std::string_view seed, const Passwords& p, int64_t coinAddrNum) {
  Nickname = std::string(p.nickname);
  auto salt = utils::Rand16Byte();
  if (!salt) return SysErr(salt.error());
  // Set before the steps below: the check values, the key and the encryption of the seed all use
  // it.
  Salt = std::move(*salt);
  auto slow = config::GetCheckHashForDifficult(p.password, Salt, CheckHashClock);
  if (!slow) return SysErr(slow.error());
  Rounds = slow->rounds;
  CheckHash = std::move(slow->hash);
  auto easy = config::GetCheckHashForEasy(p.password, Salt);
  if (!easy) return SysErr(easy.error());
  RoundsTemp = easy->rounds;
  // The quick check value doubles as the key that encrypts the seed.
  const secret::Secret key = secret::Secret::Take(std::move(easy->hash));
  CheckHashTemp.Set(key.Clone());
  auto [crypted, err] = EncryptCBC(seed, key.view(), Salt);
  if (err.CheckFail()) return err;
  CryptedSeed = std::move(crypted);
  // The seed was encrypted just above, so it is marked as checked; at this point there are no
  // records it could be compared with.
  seedChecked_.Set(Salt + CryptedSeed);
  // A count of 0 or less makes no own-coin address; the network and key-agreement keys are made in
  // any case.
  for (int64_t i = 0; i < coinAddrNum; ++i) {
    auto [addr, e] = createCoinAddrLocked("", p.password, p.coinAddrPassword);
    if (e.CheckFail()) return e;
  }
  auto [net, e1] = newNetRecordLocked(p.password, p.netAddrPassword);
  if (e1.CheckFail()) return e1;
  NetAddrs.push_back(std::move(net));
  auto [dh, e2] = newDHRecordLocked(p.password, p.dhPassword);
  if (e2.CheckFail()) return e2;
  DHAddrs.push_back(std::move(dh));
  Version = config::VERSION_v2;
  return {};
}

utils::ERROR Keystore::initRand(const Passwords& p, int64_t coinAddrNum) {
  std::string path = GetFilePath();
  // For "a/b/ks" this makes "a/b"; a bare file name or a file right under the root needs no
  // directory.
  if (auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
    // Key files are the owner's alone.
    if (auto err = utils::CheckCreateDir(path.substr(0, slash), 0700); !err.ok())
      return SysErr(err);
  }
  auto drawn = utils::Rand16Byte();
  if (!drawn) return SysErr(drawn.error());
  const secret::Secret seed = secret::Secret::Take(std::move(*drawn));
  return initBySeed(seed.view(), p, coinAddrNum);
}

utils::ERROR Keystore::importWords(std::string_view words, const Passwords& p,
                                   int64_t coinAddrNum) {
  auto seed = bip39::EntropyFromMnemonic(words, *MnemonicLang);
  // Whatever is wrong with the words, the caller gets this one code; they have to be in the
  // current language's list.
  if (!seed) return Code(config::ERROR_code_Invalid_mnenomic);
  return initBySeed(seed->view(), p, coinAddrNum);
}

utils::ERROR Keystore::importWordsEncry(std::string_view words, std::string_view wordsPassword,
                                        const Passwords& p) {
  auto seed = bip39::EntropyFromMnemonic(words, *MnemonicLang);
  if (!seed) return SysErr(seed.error());
  secret::Secret s = std::move(*seed);
  if (!wordsPassword.empty()) {
    auto kiv = WordsKey(wordsPassword);
    if (!kiv) return SysErr(kiv.error());
    // A wrong words password unwraps to garbage: only a whole padding and an entropy length
    // pass, and anything else is the wrong password rather than a seed.
    auto [plain, err] = DecryptCBC(s.view(), kiv->view().substr(0, 32), kiv->view().substr(32, 16));
    // 24 words carry 32 bytes: a 16-byte seed passes, while garbage that ends in one byte of valid
    // padding leaves 31 bytes and is refused.
    if (err.CheckFail() || !EntropyLength(plain.size()))
      return Code(config::ERROR_code_password_fail);
    s = std::move(plain);
  }
  return initBySeed(s.view(), p, 1);
}

void Keystore::adopt(Keystore& fresh) {
  std::unique_lock l(lock);
  Nickname = std::move(fresh.Nickname);
  CryptedSeed = std::move(fresh.CryptedSeed);
  Salt = std::move(fresh.Salt);
  CheckHash = std::move(fresh.CheckHash);
  Rounds = fresh.Rounds;
  CheckHashTemp = fresh.CheckHashTemp;
  RoundsTemp = fresh.RoundsTemp;
  seedChecked_ = fresh.seedChecked_;
  Addrs = std::move(fresh.Addrs);
  NetAddrs = std::move(fresh.NetAddrs);
  DHAddrs = std::move(fresh.DHAddrs);
  AddrsOther = std::move(fresh.AddrsOther);
  Version = fresh.Version;
  // The records still point at fresh, which is destroyed soon after, and the maps still hold the
  // old records, so both are put right before publishing.
  relinkLocked();
  publishLocked();
}

utils::ERROR Keystore::seedAndAdopt(const std::function<utils::ERROR(Keystore&)>& build,
                                    bool save) {
  // The lock is free between the copy and adopt, so of two seedings at once the later adoption
  // stays.
  std::unique_ptr<Keystore> fresh = freshLike();
  if (auto err = build(*fresh); err.CheckFail()) return err;
  adopt(*fresh);
  return save ? Save() : utils::ERROR{};
}

utils::ERROR Keystore::CreateRand(std::string_view nickname, std::string_view password,
                                  std::string_view coinAddrPassword,
                                  std::string_view netAddrPassword, std::string_view dhPassword,
                                  int64_t coinAddrNum) {
  Passwords p{nickname, password, coinAddrPassword, netAddrPassword, dhPassword};
  return seedAndAdopt([&](Keystore& k) { return k.initRand(p, coinAddrNum); }, true);
}

utils::ERROR Keystore::ImportMnemonic(std::string_view words, std::string_view nickname,
                                      std::string_view password, std::string_view coinAddrPassword,
                                      std::string_view netAddrPassword,
                                      std::string_view dhPassword) {
  return ImportMnemonicMoreCoinAddr(words, nickname, password, coinAddrPassword, netAddrPassword,
                                    dhPassword, 1);
}

utils::ERROR Keystore::ImportMnemonicMoreCoinAddr(std::string_view words, std::string_view nickname,
                                                  std::string_view password,
                                                  std::string_view coinAddrPassword,
                                                  std::string_view netAddrPassword,
                                                  std::string_view dhPassword,
                                                  int64_t coinAddrNum) {
  Passwords p{nickname, password, coinAddrPassword, netAddrPassword, dhPassword};
  return seedAndAdopt([&](Keystore& k) { return k.importWords(words, p, coinAddrNum); }, true);
}

utils::ERROR Keystore::ImportMnemonicEncry(std::string_view words, std::string_view nickname,
                                           std::string_view wordsPassword,
                                           std::string_view seedPassword,
                                           std::string_view coinAddrPassword,
                                           std::string_view netAddrPassword,
                                           std::string_view dhPassword) {
  Passwords p{nickname, seedPassword, coinAddrPassword, netAddrPassword, dhPassword};
  return seedAndAdopt([&](Keystore& k) { return k.importWordsEncry(words, wordsPassword, p); },
                      true);
}

std::pair<std::shared_ptr<Keystore>, utils::ERROR> NewKeystoreRand(Wallet* wallet,
                                                                   std::string_view password) {
  auto ks = newKeystore(wallet ? wallet->GetAddrPre() : "");
  ks->wallet = wallet;
  // Set before seeding, because freshLike copies it and the build tunes the rounds with it.
  // Without a wallet the clock stays empty.
  if (wallet) ks->CheckHashClock = wallet->CheckHashClock;
  Keystore::Passwords p{"", password, password, password, password};
  // Not saved, as ks is not in the wallet's list yet; if seeding fails, ks comes back without a
  // seed.
  auto err = ks->seedAndAdopt([&](Keystore& k) { return k.initRand(p, 1); }, false);
  return {ks, err};
}

}  // namespace keystore::v2
