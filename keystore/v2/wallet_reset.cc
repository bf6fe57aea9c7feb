// The wallet password reset: every new ciphertext and check value is built first, and all of
// them are put in place together.

#include "keystore/v2/aes.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/wallet.h"

namespace keystore::v2 {

namespace {

// Changes the wallet password in two stages under the locks of the wallet, its keystores and both
// imported-key holders. The first stage proves the old password, decrypts each value it opens and
// keeps the new ciphertexts in plans; an error there returns with the stored fields untouched. The
// second stage assigns the plans to the live objects, publishes them and saves. The locks stay
// held throughout, because the plans point straight into the objects they will change.
struct Moved {
  std::string a, b;
};

// The record's keys, opened under oldKey and checked, re-encrypted under newKey.
std::pair<Moved, utils::ERROR> Reencrypt(CoinAddressInfo& r, const secret::Secret& oldKey,
                                         const secret::Secret& newKey) {
  auto [keys, e1] = r.openKeysWith(oldKey.view());
  if (e1.CheckFail()) return {{}, e1};
  // The salt stays the same across a reset; only the password-derived key changes.
  const std::string& salt = r.keystore->Salt;
  auto [puk, e2] = EncryptCBC(keys.puk, newKey.view(), salt);
  if (e2.CheckFail()) return {{}, e2};
  auto [prk, e3] = EncryptCBC(keys.prk.view(), newKey.view(), salt);
  if (e3.CheckFail()) return {{}, e3};
  // The public key's ciphertext goes first, into a, and the private key's into b; the assignments
  // at the end rely on this order.
  return {{std::move(puk), std::move(prk)}, {}};
}

// Three values from one password and salt: key encrypts seeds and address records, check is the
// slow stored check value, and quick is the fast one, which also encrypts the imported keys.
struct NewHashes {
  secret::Secret key;
  std::string check;
  secret::Secret quick;
};

platform::error::Result<NewHashes> HashesOf(std::string_view pwd, const std::string& salt,
                                            uint64_t rounds, uint64_t roundsTemp) {
  auto key = Key32(pwd, salt);
  if (!key) return platform::error::Fail(key.error());
  auto check = Hash32(pwd, salt, rounds);
  if (!check) return platform::error::Fail(check.error());
  // A stored count of 0 is taken as one round.
  auto quick = Key32(pwd, salt, roundsTemp == 0 ? 1 : roundsTemp);
  if (!quick) return platform::error::Fail(quick.error());
  return NewHashes{std::move(*key), std::move(*check), std::move(*quick)};
}

struct RecordPlan {
  CoinAddressInfo* r;
  Moved keys;
};

struct KeystorePlan {
  Keystore* ks;
  std::string cryptedSeed;  // under the new password
  NewHashes h;
  std::vector<RecordPlan> records;
};

}  // namespace

utils::ERROR Wallet::ResetWalletPassword(std::string_view oldPwd, std::string_view newPwd) {
  std::unique_lock l(lock);
  // All keystore locks are held at once, after the wallet's and before the imported keys', so no
  // record can change between planning and assignment.
  std::vector<std::unique_lock<std::shared_mutex>> held;
  for (const auto& ks : Keystore_) held.emplace_back(ks->lock);
  auto pca = GetPrkCoinAddrs();
  auto prks = GetPrks();
  std::unique_lock pcl(pca->lock);
  std::unique_lock pkl(prks->lock);

  std::vector<KeystorePlan> plans;
  for (const auto& ks : Keystore_) {
    auto oldKey = ks->openSeedKeyLocked(oldPwd);
    if (!oldKey) {
      // Each keystore's seed must open under the old password; one mismatch ends the whole reset.
      if (IsMismatch(oldKey.error())) return Code(config::ERROR_code_seed_password_fail);
      return SysErr(oldKey.error());
    }
    auto h = HashesOf(newPwd, ks->Salt, ks->Rounds, ks->RoundsTemp);
    if (!h) return SysErr(h.error());
    auto [seed, se] = ks->openSeedLocked(oldKey->view());
    if (se.CheckFail()) return se;
    auto [newSeed, ne] = EncryptCBC(seed.view(), h->key.view(), ks->Salt);
    if (ne.CheckFail()) return ne;
    KeystorePlan plan{ks.get(), std::move(newSeed), std::move(*h), {}};
    for (const auto* list : {&ks->Addrs, &ks->AddrsOther}) {
      for (const RecordRef& r : *list) {
        // A record under a password of its own moves only when that password was the old one.
        auto key = r->openKey(oldPwd);
        if (!key && IsMismatch(key.error())) continue;
        if (!key) return SysErr(key.error());
        auto [moved, me] = Reencrypt(*r, *key, plan.h.key);
        if (me.CheckFail()) return me;
        plan.records.push_back({r.get(), std::move(moved)});
      }
    }
    plans.push_back(std::move(plan));
  }

  // others counts what could confirm the old password, opened what it did open. They matter when
  // there is no keystore.
  size_t others = 0, opened = 0;
  std::optional<NewHashes> pcaHashes;
  std::vector<RecordPlan> pcaPlans;
  if (!pca->Addrs.empty()) {
    others += pca->Addrs.size();
    auto h = HashesOf(newPwd, pca->Salt, pca->Rounds, pca->RoundsTemp);
    if (!h) return SysErr(h.error());
    pcaHashes = std::move(*h);
    for (const RecordRef& r : pca->Addrs) {
      auto key = r->openKey(oldPwd);
      if (!key && IsMismatch(key.error())) continue;
      if (!key) return SysErr(key.error());
      auto [moved, me] = Reencrypt(*r, *key, pcaHashes->key);
      if (me.CheckFail()) return me;
      pcaPlans.push_back({r.get(), std::move(moved)});
      ++opened;
    }
  }

  std::optional<NewHashes> prksHashes;
  std::vector<std::string> prksKeys;
  if (!prks->CheckHash.empty()) {
    // The imported keys share one password, so the whole list counts once.
    if (!prks->PrkList.empty()) ++others;
    auto key = prks->openLocked(oldPwd);
    // A mismatch is not an error yet: the keys stay under their own password, and the test below
    // decides whether anything else opened.
    if (!key && !IsMismatch(key.error())) return SysErr(key.error());
    if (key) {
      auto h = HashesOf(newPwd, prks->Salt, prks->Rounds, prks->RoundsTemp);
      if (!h) return SysErr(h.error());
      for (const auto& p : prks->PrkList) {
        auto [plain, de] = prks->openPrkLocked(*p, key->view());
        if (de.CheckFail()) return de;
        auto [enc, ee] = EncryptCBC(plain.view(), h->quick.view(), prks->Salt);
        if (ee.CheckFail()) return ee;
        prksKeys.push_back(std::move(enc));
      }
      prksHashes = std::move(*h);
      if (!prks->PrkList.empty()) ++opened;
    }
  }
  // Without a keystore nothing vouches for the old password but the values themselves.
  if (Keystore_.empty() && others > 0 && opened == 0) return Code(config::ERROR_code_password_fail);

  // Nothing from here to the save returns early, so the values change together.
  for (KeystorePlan& p : plans) {
    p.ks->CryptedSeed = std::move(p.cryptedSeed);
    p.ks->CheckHash = std::move(p.h.check);
    p.ks->CheckHashTemp.Set(std::move(p.h.quick));
    for (RecordPlan& rp : p.records) {
      rp.r->CryptedPuk = std::move(rp.keys.a);
      rp.r->CryptedPrk = std::move(rp.keys.b);
      // A moved record is now under the same key as the new seed and keeps no check value of its
      // own.
      rp.r->CheckHash.clear();
      rp.r->CheckHashTemp.Set({});
    }
    p.ks->publishLocked();
  }
  for (RecordPlan& rp : pcaPlans) {
    rp.r->CryptedPuk = std::move(rp.keys.a);
    rp.r->CryptedPrk = std::move(rp.keys.b);
    rp.r->CheckHash = pcaHashes->check;
    // Several entries may need the quick value, so each gets its own copy.
    rp.r->CheckHashTemp.Set(pcaHashes->quick.Clone());
  }
  pca->publishLocked();
  if (prksHashes) {
    // The new ciphertexts were collected in list order under the same lock, so position i still
    // names the same key.
    for (size_t i = 0; i < prksKeys.size(); ++i)
      prks->PrkList[i]->CryptedPrk = std::move(prksKeys[i]);
    prks->CheckHash = std::move(prksHashes->check);
    prks->CheckHashTemp.Set(std::move(prksHashes->quick));
    prks->publishLocked();
  }
  // Save reads the published records, hence the publishing before it. If it fails, the new
  // password is already in force in memory.
  return Save();
}

}  // namespace keystore::v2
