/*
 * Keeps domain names in a map behind a shared mutex and turns single entries and the whole map
 * into records and back. Proto and ParseNameinfo are the two halves of one encoding: the snapshot
 * uses them for every entry of its list, and FindNameToNet uses the parser for a record it reads
 * from the store. The store and the map are separate sources, and nothing here copies one into the
 * other.
 */
#include "wuzo_chain/mining/name/name.h"

#include <mutex>
#include <utility>

#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/protos/nameinfo.rec.h"
#include "wuzo_chain/protos/repeated_bytes.rec.h"

namespace wuzo_chain::mining::name {

namespace {

std::string ToBytes(const AddressCoin& a) {
  return std::string(a.Bytes().begin(), a.Bytes().end());
}

AddressCoin FromBytes(const std::string& b) {
  return AddressCoin(std::vector<uint8_t>(b.begin(), b.end()));
}

// Empty bytes stay out of the record, as proto3 writes them.
std::optional<std::string> Present(std::string b) {
  if (b.empty()) return std::nullopt;
  return b;
}

}  // namespace

platform::error::Result<std::string> Proto(const Nameinfo& n) {
  protos::Nameinfo r;
  r.Name = n.Name;
  // An empty owner or txid leaves its field out, and ParseNameinfo reads the absent field back as
  // empty, so the entry compares equal after a round trip.
  r.Owner = Present(ToBytes(n.Owner));
  r.Txid = Present(n.Txid);
  for (const auto& a : n.NetIds) r.NetIds.push_back(a);
  for (const auto& a : n.AddrCoins) r.AddrCoins.push_back(ToBytes(a));
  r.Height = n.Height;
  r.NameOfValidity = n.NameOfValidity;
  r.Deposit = n.Deposit;
  r.IsMultName = n.IsMultName;
  return r.Marshal();
}

platform::error::Result<std::shared_ptr<Nameinfo>> ParseNameinfo(std::string_view bytes) {
  protos::Nameinfo r;
  if (platform::error::Error err = r.Unmarshal(bytes)) return platform::error::Fail(err);
  auto n = std::make_shared<Nameinfo>();
  n->Name = r.Name;
  n->Owner = FromBytes(r.GetOwner());
  n->Txid = r.GetTxid();
  n->NetIds.assign(r.NetIds.begin(), r.NetIds.end());
  for (const auto& a : r.AddrCoins) n->AddrCoins.push_back(FromBytes(a));
  n->Height = r.Height;
  n->NameOfValidity = r.NameOfValidity;
  n->Deposit = r.Deposit;
  n->IsMultName = r.IsMultName;
  return n;
}

bool CheckIsOvertime(const Nameinfo& n, uint64_t height) {
  // In this free function NameOfValidity means the namespace's constant; only inside Nameinfo does
  // the same word mean the field.
  return height >= n.Height + NameOfValidity;
}

std::shared_ptr<Nameinfo> FindNameToNet(const db::leveldb::LevelDB& tempDB, std::string_view name) {
  std::string key(config::Name);
  key.append(name);
  auto v = tempDB.Get(key);
  // Three cases end here: the read failed, the key has no value, or the value is empty.
  if (!v || !*v || (*v)->empty()) return nullptr;
  auto n = ParseNameinfo(**v);
  if (!n) return nullptr;
  return *n;
}

void Names::AddName(std::string name, AddressCoin owner, std::string txid,
                    std::vector<AddressNet> netIds, std::vector<AddressCoin> addrCoins,
                    uint64_t height, uint64_t nameOfValidity, uint64_t deposit, bool isMultName) {
  // The name is copied into the entry because it is moved into the map key below; the entry is
  // complete before the lock is taken.
  Nameinfo n{name,   std::move(owner), std::move(txid), std::move(netIds), std::move(addrCoins),
             height, nameOfValidity,   deposit,         isMultName};
  std::unique_lock lock(mu_);
  names.insert_or_assign(std::move(name), std::move(n));
}

void Names::DelName(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = names.find(name);
  if (it != names.end()) names.erase(it);
}

std::optional<Nameinfo> Names::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto i = names.find(name);
  if (i == names.end()) return std::nullopt;
  return i->second;
}

// Copies the entries under the shared lock in the map's order, ascending by name, so the order of
// registration has no effect on a snapshot.
std::vector<Nameinfo> Names::All() const {
  std::shared_lock lock(mu_);
  std::vector<Nameinfo> out;
  out.reserve(names.size());
  for (const auto& [k, v] : names) out.push_back(v);
  return out;
}

size_t Names::Size() const {
  std::shared_lock lock(mu_);
  return names.size();
}

platform::error::Result<std::string> NameSnapshot::SnapshotSerialize() {
  protos::RepeatedBytes rb;
  // The loop runs over a copy, so encoding holds no lock; the first entry that fails to encode
  // ends the snapshot with its error.
  for (const Nameinfo& n : names_.All()) {
    auto b = Proto(n);
    if (!b) return b;
    rb.Bss.push_back(std::move(*b));
  }
  return rb.Marshal();
}

platform::error::Error NameSnapshot::SnapshotDeSerialize(std::string_view bytes) {
  if (bytes.empty()) return {};
  protos::RepeatedBytes rb;
  if (platform::error::Error err = rb.Unmarshal(bytes)) return err;
  for (const std::string& entry : rb.Bss) {
    auto n = ParseNameinfo(entry);
    if (!n) return n.error();
    Nameinfo& v = **n;
    // Entries are added to what the map already holds: an equal name is replaced, and other names
    // stay.
    names_.AddName(v.Name, std::move(v.Owner), std::move(v.Txid), std::move(v.NetIds),
                   std::move(v.AddrCoins), v.Height, v.NameOfValidity, v.Deposit, v.IsMultName);
  }
  return {};
}

}  // namespace wuzo_chain::mining::name
