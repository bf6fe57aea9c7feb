/*
 * Imports, decrypts, renames and deletes private keys kept encrypted under one shared password,
 * and converts them and the related address entries to and from stored records. The first import
 * creates the salt and check values; later calls go through openLocked and must match them. Once
 * an object is shared, methods named Locked expect the caller to hold lock. A change to the keys
 * is made in PrkList and prkMap, which share their entries, then published as an encoded copy,
 * then saved. Readers take that copy through published() without holding lock.
 */
#include "keystore/v2/prks.h"

#include "keystore/v2/aes.h"
#include "keystore/v2/belongs.h"
#include "keystore/v2/coin_address/key_text.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/wallet.h"
#include "platform/crypto/ed25519.h"
#include "utils/rand.h"

namespace keystore::v2 {

namespace {

constexpr char kPrkPasswordFail[] = "私钥密码错误";
constexpr char kPrkNotFound[] = "未找到索引对应私钥";

// An empty value leaves the field unset, so it is absent from the record instead of present with
// length zero.
void SetPrkBytes(std::optional<std::string>& field, const std::string& v) {
  if (!v.empty()) field = v;
}

}  // namespace

// Publishing here gives published() a record to return before the first change; no lock is needed,
// as nobody else has p yet.
std::shared_ptr<Prks> NewPrks(Wallet* wallet) {
  auto p = std::make_shared<Prks>();
  p->wallet = wallet;
  p->publishLocked();
  return p;
}

std::shared_ptr<PrkCoinAddrs> NewPrkCoinAddrs(Wallet* wallet) {
  auto p = std::make_shared<PrkCoinAddrs>();
  p->wallet = wallet;
  p->detached = newKeystore("");
  p->publishLocked();
  return p;
}

platform::error::Result<secret::Secret> Prks::openLocked(std::string_view password) {
  return OpenWith(password, Salt, Rounds, RoundsTemp, CheckHash, CheckHashTemp);
}

std::pair<secret::Secret, utils::ERROR> Prks::openPrkLocked(const PrkInfo& p,
                                                            std::string_view key) const {
  auto [prk, err] = DecryptStored(p.CryptedPrk, key, Salt);
  if (err.CheckFail()) return {secret::Secret(), err};
  if (prk.size() == platform::crypto::kEd25519PrivateKeySize && !Ed25519Whole(prk.view()))
    return {secret::Secret(), Damaged()};
  return {std::move(prk), utils::ERROR{}};
}

// A mismatch is the answer false, while a damaged record or a failed hash stays an error. The
// shared lock is enough even though a first success fills CheckHashTemp, which has a mutex of its
// own.
platform::error::Result<bool> Prks::CheckPrksPassword(std::string_view password) {
  std::shared_lock l(lock);
  auto key = openLocked(password);
  if (key) return true;
  if (IsMismatch(key.error())) return false;
  return platform::error::Fail(key.error());
}

std::pair<uint32_t, utils::ERROR> Prks::ImportPrk(std::string_view prkStr,
                                                  std::string_view coinName,
                                                  std::string_view password,
                                                  std::string_view nickname) {
  auto converted = coin_address::CoinTypeAddressPrkStringToBytes(prkStr, coinName);
  if (!converted) return {0, Code(config::ERROR_code_private_key_error, converted.error().Text())};
  const secret::Secret bytes = secret::Secret::Take(std::move(*converted));
  // A 64-byte key must be an Ed25519 one in its stored form, or it could not be told from a
  // damaged one when it is opened again.
  if (bytes.empty() ||
      (bytes.size() == platform::crypto::kEd25519PrivateKeySize && !Ed25519Whole(bytes.view())))
    return {0, Code(config::ERROR_code_private_key_error, "私钥不合法")};
  std::unique_lock l(lock);
  secret::Secret key;
  // Salt and Rounds both set mean that an earlier import fixed the password; otherwise this
  // password becomes the one later imports must match.
  if (!Salt.empty() && Rounds != 0) {
    auto k = openLocked(password);
    if (!k) {
      if (IsMismatch(k.error()))
        return {0, Code(config::ERROR_code_password_fail, kPrkPasswordFail)};
      return {0, SysErr(k.error())};
    }
    key = std::move(*k);
  } else {
    auto salt = utils::Rand16Byte();
    if (!salt) return {0, SysErr(salt.error())};
    Salt = std::move(*salt);
    auto slow = config::GetCheckHashForDifficult(password, Salt, CheckHashClock);
    if (!slow) return {0, SysErr(slow.error())};
    Rounds = slow->rounds;
    CheckHash = std::move(slow->hash);
    auto easy = config::GetCheckHashForEasy(password, Salt);
    if (!easy) return {0, SysErr(easy.error())};
    RoundsTemp = easy->rounds;
    key = secret::Secret::Take(std::move(easy->hash));
    // The quick value is known already, so the next call needs no slow check.
    CheckHashTemp.Set(key.Clone());
  }
  auto [cipher, err] = EncryptCBC(bytes.view(), key.view(), Salt);
  if (err.CheckFail()) return {0, err};
  // Salt is also the IV, so the same key under the same password encrypts to the same bytes.
  // Importing it again returns the index it has, leaves its nickname alone and saves nothing.
  for (const auto& p : PrkList)
    if (p->CryptedPrk == cipher) return {p->Index, {}};
  // One past the last entry: with 0 and 2 left the next index is 3, but if 2 is deleted first it
  // is 1. The number of a deleted last entry can thus be given out again.
  uint32_t index = PrkList.empty() ? 0 : PrkList.back()->Index + 1;
  auto info = std::make_shared<PrkInfo>(PrkInfo{index, std::string(nickname), std::move(cipher)});
  PrkList.push_back(info);
  prkMap[index] = info;
  publishLocked();
  if (auto serr = save(); serr.CheckFail()) return {0, serr};
  return {index, {}};
}

std::pair<std::shared_ptr<PrkInfo>, utils::ERROR> Prks::checkedLocked(uint32_t index,
                                                                      std::string_view password) {
  // The index is looked up first, so an unknown one is reported whatever the password and costs no
  // hashing.
  auto it = prkMap.find(index);
  if (it == prkMap.end())
    return {nullptr, Code(config::ERROR_code_keystore_index_not_exist, kPrkNotFound)};
  auto key = openLocked(password);
  if (!key) {
    if (IsMismatch(key.error()))
      return {nullptr, Code(config::ERROR_code_password_fail, kPrkPasswordFail)};
    return {nullptr, SysErr(key.error())};
  }
  return {it->second, {}};
}

std::pair<std::string, utils::ERROR> Prks::DecryptPrkKey(uint32_t index,
                                                         std::string_view password) {
  std::shared_lock l(lock);
  auto [info, err] = checkedLocked(index, password);
  if (err.CheckFail()) return {{}, err};
  // The successful check above has left CheckHashTemp filled, so the key is taken from there
  // without another hash.
  auto [prk, derr] = openPrkLocked(*info, CheckHashTemp.Get().view());
  return {prk.Str(), derr};
}

utils::ERROR Prks::DelPrkKey(uint32_t index, std::string_view password) {
  std::unique_lock l(lock);
  auto [info, err] = checkedLocked(index, password);
  if (err.CheckFail()) return err;
  // The entry goes from both containers before publishing, because Conver writes PrkList and
  // lookups use prkMap.
  std::erase_if(PrkList, [index](const auto& p) { return p->Index == index; });
  prkMap.erase(index);
  publishLocked();
  return save();
}

utils::ERROR Prks::UpdatePrkNickname(uint32_t index, std::string_view password,
                                     std::string_view nickname) {
  std::unique_lock l(lock);
  auto [info, err] = checkedLocked(index, password);
  if (err.CheckFail()) return err;
  info->Nickname = std::string(nickname);
  publishLocked();
  return save();
}

utils::ERROR Prks::save() {
  if (!wallet) return Code(utils::ERROR_CODE_system_error_self, "no store");
  return wallet->Save();
}

protobuf::Prks Prks::Conver() const {
  protobuf::Prks r;
  SetPrkBytes(r.Salt, Salt);
  r.Rounds = Rounds;
  SetPrkBytes(r.CheckHash, CheckHash);
  for (const auto& p : PrkList) {
    protobuf::PrkInfo i;
    i.Index = p->Index;
    i.Nickname = p->Nickname;
    SetPrkBytes(i.CryptedPrk, p->CryptedPrk);
    r.PrkList.push_back(std::move(i));
  }
  return r;
}

void Prks::publishLocked() {
  // The record is encoded before pubMu_ is taken, so readers wait only for a pointer swap; one who
  // already holds the old record keeps it unchanged.
  auto rec = std::make_shared<const protobuf::Prks>(Conver());
  std::lock_guard l(pubMu_);
  published_ = std::move(rec);
}

std::shared_ptr<const protobuf::Prks> Prks::published() const {
  std::lock_guard l(pubMu_);
  return published_;
}

protobuf::PrkCoinAddrs PrkCoinAddrs::Conver() const {
  protobuf::PrkCoinAddrs r;
  SetPrkBytes(r.Salt, Salt);
  r.Rounds = Rounds;
  for (const RecordRef& a : Addrs) r.CoinAddr.push_back(a->Conver());
  r.Version = Version;
  return r;
}

void PrkCoinAddrs::publishLocked() {
  auto rec = std::make_shared<const protobuf::PrkCoinAddrs>(Conver());
  std::lock_guard l(pubMu_);
  published_ = std::move(rec);
}

std::shared_ptr<const protobuf::PrkCoinAddrs> PrkCoinAddrs::published() const {
  std::lock_guard l(pubMu_);
  return published_;
}

std::shared_ptr<Prks> ConverProtoPrks(Wallet* wallet, const protobuf::Prks* rec) {
  auto p = NewPrks(wallet);
  if (!rec) return p;
  p->Salt = rec->GetSalt();
  p->Rounds = rec->Rounds;
  p->CheckHash = rec->GetCheckHash();
  for (const protobuf::PrkInfo& i : rec->PrkList) {
    auto info = std::make_shared<PrkInfo>(PrkInfo{i.Index, i.Nickname, i.GetCryptedPrk()});
    p->PrkList.push_back(info);
    // With a repeated index the list keeps both entries while the map finds the later one.
    p->prkMap[i.Index] = info;
  }
  p->publishLocked();
  return p;
}

std::shared_ptr<PrkCoinAddrs> ConverProtoPrkCoinAddrs(Wallet* wallet,
                                                      const protobuf::PrkCoinAddrs* rec) {
  auto p = NewPrkCoinAddrs(wallet);
  if (!rec) return p;
  p->Salt = rec->GetSalt();
  p->Rounds = rec->Rounds;
  p->Version = rec->Version;
  // These are copies, so a later change of p's own fields does not reach detached.
  p->detached->Salt = p->Salt;
  p->detached->Rounds = p->Rounds;
  p->detached->RoundsTemp = p->RoundsTemp;
  for (const protobuf::CoinAddress& a : rec->CoinAddr) {
    RecordRef r = ConverProtoCoinAddr(a);
    // A bare pointer: the entry relies on p to keep detached alive.
    r->keystore = p->detached.get();
    p->Addrs.push_back(r);
    p->addrMap[OtherKey(*r)] = r;
  }
  p->publishLocked();
  return p;
}

}  // namespace keystore::v2
