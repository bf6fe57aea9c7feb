// A keystore's stored record: conversions both ways, publication, load and save.

#include "keystore/bip39/wordlists/wordlists.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/keystore.h"
#include "keystore/v2/wallet.h"

namespace keystore::v2 {

namespace {

// An empty value leaves the optional field unset, so absent and empty become the same in the
// stored record.
void SetBytes(std::optional<std::string>& field, const std::string& v) {
  if (!v.empty()) field = v;
}

// Keeps the order of the list. The records have no owning keystore until relinkLocked sets it.
std::vector<RecordRef> Records(const std::vector<protobuf::CoinAddress>& recs) {
  std::vector<RecordRef> out;
  out.reserve(recs.size());
  for (const protobuf::CoinAddress& r : recs) out.push_back(ConverProtoCoinAddr(r));
  return out;
}

}  // namespace

// Takes no lock, so the caller must keep the fields still. CheckHashTemp, RoundsTemp and
// MnemonicLang are left out and do not survive a save and load.
protobuf::Keystore Keystore::Conver() const {
  protobuf::Keystore r;
  // A negative index wraps and comes back through the opposite cast on loading: -1 is stored as
  // 2^64 - 1 and read as -1.
  r.KeystoreIndex = static_cast<uint64_t>(KeystoreIndex);
  r.Nickname = Nickname;
  r.AddrPre = GetAddrPre();
  SetBytes(r.CryptedSeed, CryptedSeed);
  SetBytes(r.Salt, Salt);
  r.Rounds = Rounds;
  SetBytes(r.CheckHash, CheckHash);
  for (const RecordRef& a : Addrs) r.CoinAddr.push_back(a->Conver());
  for (const RecordRef& a : NetAddrs) r.NetAddr.push_back(a->Conver());
  for (const RecordRef& a : DHAddrs) r.DHAddr.push_back(a->Conver());
  for (const RecordRef& a : AddrsOther) r.CoinAddrOther.push_back(a->Conver());
  r.Version = Version;
  return r;
}

// Call it after changing stored fields, since Proto and so Save see only the published record. The
// record is built before pubMu_ is taken, and readers holding the former one keep it unchanged.
void Keystore::publishLocked() {
  auto rec = std::make_shared<const protobuf::Keystore>(Conver());
  std::lock_guard l(pubMu_);
  published_ = std::move(rec);
}

std::shared_ptr<const protobuf::Keystore> Keystore::published() const {
  std::lock_guard l(pubMu_);
  return published_;
}

// Works from the published record, not the live fields, and so needs no keystore lock. Before the
// first publication it gives an empty record.
platform::error::Result<std::string> Keystore::Proto() const {
  auto rec = published();
  if (!rec) return protobuf::Keystore().Marshal();
  return rec->Marshal();
}

// Rebuilds the maps and owner pointers from the lists, and must follow any replacement of them. If
// two entries share a key, the later one wins.
void Keystore::relinkLocked() {
  addrMap.clear();
  addrOtherMap.clear();
  for (const RecordRef& r : Addrs) {
    r->keystore = this;
    // An entry of a coin without a builder has no address, so no key; it stays in the list.
    if (r->Addr) addrMap[BytesKey(r->Addr->Bytes())] = r;
  }
  for (const RecordRef& r : NetAddrs) r->keystore = this;
  for (const RecordRef& r : DHAddrs) r->keystore = this;
  for (const RecordRef& r : AddrsOther) {
    r->keystore = this;
    addrOtherMap[OtherKey(*r)] = r;
  }
}

// Inside a wallet the keystore's own store is not used. Otherwise saveMu_ spans both taking the
// record and writing it, so a slower save cannot put an older state over a newer one.
utils::ERROR Keystore::Save() {
  if (wallet) return wallet->Save();
  std::lock_guard l(saveMu_);
  if (!store) return Code(utils::ERROR_CODE_system_error_self, "no store");
  auto bytes = Proto();
  if (!bytes) return SysErr(bytes.error());
  return store->Save(*bytes);
}

// Reading and parsing come before the lock and before any change, so a failure there leaves the
// keystore as it was. The incomplete code at the end is different: by then the loaded state is in
// place and published.
utils::ERROR Keystore::Load() {
  if (!store) return Code(utils::ERROR_CODE_system_error_self, "no store");
  auto [bytes, err] = store->Load();
  if (err.CheckFail()) return err;
  auto [parsed, perr] = ParseKeystore(bytes);
  if (!parsed) return SysErr(perr);
  std::unique_lock l(lock);
  addrPre = parsed->addrPre;
  Nickname = std::move(parsed->Nickname);
  CryptedSeed = std::move(parsed->CryptedSeed);
  Salt = std::move(parsed->Salt);
  CheckHash = std::move(parsed->CheckHash);
  Rounds = parsed->Rounds;
  // The quick check value belongs to the state being replaced and would otherwise go on accepting
  // its password.
  CheckHashTemp.Set({});
  RoundsTemp = 1;
  MnemonicLang = bip39::wordlists::English();
  Addrs = std::move(parsed->Addrs);
  NetAddrs = std::move(parsed->NetAddrs);
  DHAddrs = std::move(parsed->DHAddrs);
  AddrsOther = std::move(parsed->AddrsOther);
  // The stored version holds: a legacy keystore stays one, and one without a version is not.
  Version = parsed->Version;
  // The moved records still point to the parsed keystore, which goes away when this method
  // returns.
  relinkLocked();
  publishLocked();
  if (!intactLocked()) return Code(config::ERROR_code_wallet_incomplete);
  return {};
}

// The error is always empty, and completeness is not judged here; CheckIntact does that. The
// Locked helpers run without the lock because nobody else holds the new keystore yet.
std::pair<std::shared_ptr<Keystore>, platform::error::Error> ConverProtoKeystore(
    const protobuf::Keystore& rec) {
  auto ks = newKeystore(rec.AddrPre);
  ks->KeystoreIndex = static_cast<int64_t>(rec.KeystoreIndex);
  ks->Nickname = rec.Nickname;
  ks->CryptedSeed = rec.GetCryptedSeed();
  ks->Salt = rec.GetSalt();
  ks->Rounds = rec.Rounds;
  ks->CheckHash = rec.GetCheckHash();
  ks->Version = rec.Version;
  ks->Addrs = Records(rec.CoinAddr);
  ks->NetAddrs = Records(rec.NetAddr);
  ks->DHAddrs = Records(rec.DHAddr);
  ks->AddrsOther = Records(rec.CoinAddrOther);
  ks->relinkLocked();
  ks->publishLocked();
  return {ks, {}};
}

std::pair<std::shared_ptr<Keystore>, platform::error::Error> ParseKeystore(std::string_view bytes) {
  protobuf::Keystore rec;
  if (auto err = rec.Unmarshal(bytes); !err.ok()) return {nullptr, err};
  return ConverProtoKeystore(rec);
}

}  // namespace keystore::v2
