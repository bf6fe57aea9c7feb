/*
 * Manages a wallet's set of keystores: adding, importing, overwriting, selecting, listing and
 * deleting them. Changes to the set run under lock, which stays held while a new keystore is
 * seeded and the wallet is saved. Readers avoid that wait in two ways: lookups by index go through
 * keystoreMap under mapMu_, and the selected index and address list come from a snapshot under
 * stateMu_. A change to the list or the selection therefore has to call publishLocked before lock
 * is released, or snapshot readers keep seeing the old state. Locks nest from lock inwards to a
 * keystore's own lock, mapMu_ or stateMu_.
 */
#include "keystore/v2/wallet.h"

#include <algorithm>

#include "keystore/v2/aes.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/config/config.h"

namespace keystore::v2 {

namespace {

constexpr char kNoKeystore[] = "未找到索引对应密钥库";

}  // namespace

Wallet::Wallet(std::string filepath, std::string pre, std::shared_ptr<Store> s)
    : filepath(std::move(filepath)), store(std::move(s)) {
  addrPre.Set(std::move(pre));
  PrkCoinAddrs_ = NewPrkCoinAddrs(this);
  Prks_ = NewPrks(this);
  // The first snapshot has to exist before the constructor ends, because GetUseKeystoreIndex and
  // GetWalletAllAddrList dereference state_ without a null check.
  std::unique_lock l(lock);
  publishLocked();
}

// The caller holds lock, since the three fields are read here without taking it. The snapshot is
// built in full before stateMu_ is taken, so readers wait only for a pointer swap and see list and
// selection from the same moment.
void Wallet::publishLocked() {
  auto s = std::make_shared<State>();
  s->list = Keystore_;
  s->increment = KeystoreIndexIncrement;
  s->use = UseKeystore;
  std::lock_guard l(stateMu_);
  state_ = std::move(s);
}

// Hands out a shared pointer copied under mapMu_, so the object stays alive for the caller
// whatever later happens to the member.
std::shared_ptr<Prks> Wallet::GetPrks() const {
  std::lock_guard l(mapMu_);
  return Prks_;
}

std::shared_ptr<PrkCoinAddrs> Wallet::GetPrkCoinAddrs() const {
  std::lock_guard l(mapMu_);
  return PrkCoinAddrs_;
}

void Wallet::SetStore(std::shared_ptr<Store> s) {
  std::lock_guard l(mapMu_);
  store = std::move(s);
}

std::vector<KeystoreIndex> Wallet::List() const {
  std::shared_lock l(lock);
  std::vector<KeystoreIndex> out;
  for (const auto& ks : Keystore_) {
    std::shared_lock kl(ks->lock);
    out.push_back({ks->KeystoreIndex, ks->Nickname});
  }
  return out;
}

// The index is a keystore's own number, not its position in Keystore_: after 0 is deleted from 0,
// 1, 2, index 1 still finds the same keystore. Only mapMu_ is taken, so a lookup does not wait for
// an import in progress.
std::pair<std::shared_ptr<Keystore>, utils::ERROR> Wallet::GetKeystore(int64_t index) const {
  std::lock_guard l(mapMu_);
  auto it = keystoreMap.find(index);
  if (it == keystoreMap.end())
    return {nullptr, Code(config::ERROR_code_keystore_index_not_exist, kNoKeystore)};
  return {it->second, {}};
}

int64_t Wallet::GetUseKeystoreIndex() const {
  std::lock_guard l(stateMu_);
  return state_->use;
}

// Fails with the index-not-exist code when the selected index has no keystore in the map.
std::pair<std::shared_ptr<Keystore>, utils::ERROR> Wallet::GetKeystoreUse() const {
  return GetKeystore(GetUseKeystoreIndex());
}

bool Wallet::CheckIntact() const {
  auto pca = GetPrkCoinAddrs();
  auto prks = GetPrks();
  {
    std::shared_lock cl(pca->lock);
    std::shared_lock pl(prks->lock);
    // A count equal to roundsMax passes; only a larger one fails. Both record locks are released
    // before lock is taken below.
    if (pca->Rounds > config::roundsMax || prks->Rounds > config::roundsMax) return false;
  }
  std::shared_lock l(lock);
  // An empty list counts as intact.
  return std::all_of(Keystore_.begin(), Keystore_.end(),
                     [](const auto& ks) { return ks->CheckIntact(); });
}

// Takes each keystore's lock in turn, so every entry is consistent in itself, though one keystore
// may change while another is being read.
std::vector<KeystoreAllAddrList> Wallet::addrList(
    const std::vector<std::shared_ptr<Keystore>>& list) const {
  std::vector<KeystoreAllAddrList> out;
  for (const auto& ks : list) {
    std::shared_lock kl(ks->lock);
    KeystoreAllAddrList e{ks->KeystoreIndex, ks->Nickname, ks->Addrs};
    for (const RecordRef& r : e.Addrs) r->GetAddrStr();
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<KeystoreAllAddrList> Wallet::GetWalletAllAddrList() const {
  std::shared_ptr<const State> s;
  {
    // Holding the shared pointer keeps this snapshot valid after publishLocked swaps in a newer
    // one, so stateMu_ need not be held while the keystores are read.
    std::lock_guard l(stateMu_);
    s = state_;
  }
  return addrList(s->list);
}

std::pair<std::shared_ptr<Keystore>, utils::ERROR> Wallet::Use(int64_t index,
                                                               std::string_view password) {
  auto [ks, err] = GetKeystore(index);
  if (err.CheckFail()) return {nullptr, err};
  // The password is checked before lock is taken, so other wallet calls are not held up by it. A
  // check that could not be carried out gives a system error, a wrong password its own code.
  auto ok = ks->CheckSeedPassword(password);
  if (!ok) return {nullptr, SysErr(ok.error())};
  if (!*ok) return {nullptr, Code(config::ERROR_code_seed_password_fail)};
  std::unique_lock l(lock);
  UseKeystore = index;
  publishLocked();
  // If Save fails, the new selection stays in memory and the keystore is returned together with
  // the error.
  return {ks, Save()};
}

// With the counter at 4, a wallet that holds keystores gets 5, while an empty one gets 4 itself.
// The counter is not rolled back when seeding then fails, so indexes may have gaps.
int64_t Wallet::allocateIndexLocked() {
  if (!Keystore_.empty()) ++KeystoreIndexIncrement;
  return KeystoreIndexIncrement;
}

// Builds a keystore that belongs to this wallet but is not yet in the map or the list; it becomes
// visible only through addLocked, after seeding has succeeded.
std::shared_ptr<Keystore> Wallet::newMember(int64_t index) {
  auto ks = newKeystore(GetAddrPre());
  ks->wallet = this;
  ks->KeystoreIndex = index;
  ks->CheckHashClock = CheckHashClock;
  return ks;
}

// The caller holds lock. The map entry and the list entry must both be made, since lookups use one
// and listing the other.
void Wallet::addLocked(const std::shared_ptr<Keystore>& ks) {
  {
    std::lock_guard l(mapMu_);
    keystoreMap[ks->KeystoreIndex] = ks;
  }
  Keystore_.push_back(ks);
  publishLocked();
}

std::pair<int64_t, utils::ERROR> Wallet::AddKeystoreRand(std::string_view password) {
  std::unique_lock l(lock);
  int64_t index = allocateIndexLocked();
  auto ks = newMember(index);
  // The one password serves for the seed, coin address, network and key-agreement keys alike; the
  // nickname is empty.
  Keystore::Passwords p{"", password, password, password, password};
  if (auto err = ks->seedAndAdopt([&](Keystore& k) { return k.initRand(p, 1); }, false);
      err.CheckFail()) {
    LogErr(err);
    return {-1, err};
  }
  addLocked(ks);
  return {index, Save()};
}

std::pair<int64_t, utils::ERROR> Wallet::NewAddKeystore(
    std::string_view nickname, std::string_view password, std::string_view coinAddrPassword,
    std::string_view netAddrPassword, std::string_view dhPassword, int64_t coinAddrNum) {
  std::unique_lock l(lock);
  int64_t index = allocateIndexLocked();
  auto ks = newMember(index);
  Keystore::Passwords p{nickname, password, coinAddrPassword, netAddrPassword, dhPassword};
  if (auto err = ks->seedAndAdopt([&](Keystore& k) { return k.initRand(p, coinAddrNum); }, false);
      err.CheckFail()) {
    LogErr(err);
    return {-1, err};
  }
  addLocked(ks);
  return {index, Save()};
}

// The caller holds lock. A null keystore means seeding failed and nothing was added; a keystore
// with an error means it was added but Save failed.
std::pair<std::shared_ptr<Keystore>, utils::ERROR> Wallet::importNew(
    std::string_view words, std::string_view nickname, std::string_view password,
    std::string_view coinAddrPassword, std::string_view netAddrPassword,
    std::string_view dhPassword, int64_t coinAddrNum, int64_t& index) {
  index = allocateIndexLocked();
  auto ks = newMember(index);
  Keystore::Passwords p{nickname, password, coinAddrPassword, netAddrPassword, dhPassword};
  auto err =
      ks->seedAndAdopt([&](Keystore& k) { return k.importWords(words, p, coinAddrNum); }, false);
  if (err.CheckFail()) return {nullptr, err};
  addLocked(ks);
  return {ks, Save()};
}

std::pair<int64_t, utils::ERROR> Wallet::ImportMnemonic(std::string_view words,
                                                        std::string_view nickname,
                                                        std::string_view password,
                                                        std::string_view coinAddrPassword,
                                                        std::string_view netAddrPassword,
                                                        std::string_view dhPassword) {
  std::unique_lock l(lock);
  int64_t index = -1;
  auto [ks, err] =
      importNew(words, nickname, password, coinAddrPassword, netAddrPassword, dhPassword, 1, index);
  return {index, err};
}

std::pair<int64_t, utils::ERROR> Wallet::ImportMnemonicMoreCoinAddr(
    std::string_view words, std::string_view nickname, std::string_view password,
    std::string_view coinAddrPassword, std::string_view netAddrPassword,
    std::string_view dhPassword, int64_t coinAddrNum) {
  std::unique_lock l(lock);
  int64_t index = -1;
  auto [ks, err] = importNew(words, nickname, password, coinAddrPassword, netAddrPassword,
                             dhPassword, coinAddrNum, index);
  // Tests the keystore rather than the error, so a keystore that was added but not saved still
  // reports its real index.
  if (!ks) return {-1, err};
  return {index, err};
}

utils::ERROR Wallet::ImportMnemonicEncry(std::string_view words, std::string_view nickname,
                                         std::string_view wordsPassword,
                                         std::string_view seedPassword,
                                         std::string_view coinAddrPassword,
                                         std::string_view netAddrPassword,
                                         std::string_view dhPassword) {
  std::unique_lock l(lock);
  auto ks = newMember(allocateIndexLocked());
  Keystore::Passwords p{nickname, seedPassword, coinAddrPassword, netAddrPassword, dhPassword};
  auto err = ks->seedAndAdopt(
      [&](Keystore& k) { return k.importWordsEncry(words, wordsPassword, p); }, false);
  if (err.CheckFail()) return err;
  addLocked(ks);
  return Save();
}

// Reseeds an existing keystore in place. Its index, map entry and list position stay as they are,
// and the published snapshot points to the same object, so nothing needs publishing again.
utils::ERROR Wallet::cover(int64_t index, std::string_view words, std::string_view nickname,
                           std::string_view password, std::string_view coinAddrPassword,
                           std::string_view netAddrPassword, std::string_view dhPassword,
                           int64_t coinAddrNum) {
  auto [ks, gerr] = GetKeystore(index);
  if (gerr.CheckFail()) return gerr;
  std::unique_lock l(lock);
  {
    std::unique_lock kl(ks->lock);
    ks->wallet = this;
  }
  Keystore::Passwords p{nickname, password, coinAddrPassword, netAddrPassword, dhPassword};
  auto err =
      ks->seedAndAdopt([&](Keystore& k) { return k.importWords(words, p, coinAddrNum); }, false);
  if (err.CheckFail()) return err;
  return Save();
}

utils::ERROR Wallet::ImportMnemonicCover(int64_t index, std::string_view words,
                                         std::string_view nickname, std::string_view password,
                                         std::string_view coinAddrPassword,
                                         std::string_view netAddrPassword,
                                         std::string_view dhPassword) {
  return cover(index, words, nickname, password, coinAddrPassword, netAddrPassword, dhPassword, 1);
}

utils::ERROR Wallet::ImportMnemonicCoverMoreCoinAddr(
    int64_t index, std::string_view words, std::string_view nickname, std::string_view password,
    std::string_view coinAddrPassword, std::string_view netAddrPassword,
    std::string_view dhPassword, int64_t coinAddrNum) {
  return cover(index, words, nickname, password, coinAddrPassword, netAddrPassword, dhPassword,
               coinAddrNum);
}

std::pair<std::vector<KeystoreAllAddrList>, utils::ERROR> Wallet::DeleteKeystore(
    int64_t index, std::string_view password) {
  std::unique_lock l(lock);
  auto it = std::find_if(Keystore_.begin(), Keystore_.end(),
                         [index](const auto& ks) { return ks->KeystoreIndex == index; });
  // An unknown index removes nothing and asks for no password; the current list is still returned
  // and the wallet saved.
  if (it != Keystore_.end()) {
    auto ok = (*it)->CheckSeedPassword(password);
    if (!ok) return {{}, SysErr(ok.error())};
    if (!*ok) return {{}, Code(config::ERROR_code_seed_password_fail)};
    {
      // Callers that already hold this keystore's shared pointer can go on using it; the map and
      // the list only give up their own references.
      std::lock_guard ml(mapMu_);
      keystoreMap.erase(index);
    }
    Keystore_.erase(it);
    publishLocked();
  }
  // Reads the live list, which lock protects here. It is built before Save runs, so the caller
  // gets the remaining keystores even when saving fails.
  auto list = addrList(Keystore_);
  return {std::move(list), Save()};
}

}  // namespace keystore::v2
